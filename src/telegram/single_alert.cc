// Alerts sent at once, outside the run loop's queue: one incident, and the operator's test alert.
#include <string>

#include "foundation/names.h"
#include "foundation/time_utils.h"
#include "store/incident.h"
#include "telegram/telegram_client.h"

namespace kelvo_monitoring {

namespace {

constexpr const char* kAlertTemplate = "server_alert_basic";

// The synthetic incident of the test alert; it is never stored.
Incident testIncident(const AgentConfig& config) {
    Incident incident;
    incident.id = "test_" + compactTimestamp();
    incident.check_type = "test";
    incident.check_name = "telegram";
    incident.target = config.agent.server_name;
    incident.level = Severity::Warning;
    incident.status = IncidentStatus::New;
    incident.title = "Kelvo Monitoring Agent test";
    incident.message = "test alert from kelvo-monitoring-agent";
    incident.current_value = "test";
    incident.first_seen_at = nowIso8601();
    // Copied rather than read from the clock again, so both times are equal even when a second
    // passes between the two statements.
    incident.last_seen_at = incident.first_seen_at;
    incident.repeat_count = 0;
    return incident;
}

}  // namespace

TelegramDeliveryResult TelegramClient::sendAlert(const Incident& incident) const {
    // One payload object goes through both steps: payForTemplate writes the payment mode and any
    // receipt into it, so delivery must follow and must get this object, not a freshly built one.
    nlohmann::json payload = buildAlertPayload(incident);
    std::string error;
    if (!payForTemplate(payload, kAlertTemplate, &error)) {
        TelegramDeliveryResult result;
        result.error = error;
        return result;
    }
    return deliverAlert(payload);
}

bool TelegramClient::sendTestAlert(std::string* error) const {
    // Checked here because sendAlert on a client that is not ready counts as a success: nothing is
    // due, and deliverAlert answers ok without a request. The operator would be told of a test
    // that was never sent.
    if (!isReady()) {
        if (error != nullptr) *error = "telegram integration is disabled";
        return false;
    }
    const TelegramDeliveryResult result = sendAlert(testIncident(*config_));
    if (!result.ok && error != nullptr) *error = result.error;
    return result.ok;
}

}  // namespace kelvo_monitoring
