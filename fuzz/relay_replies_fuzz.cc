// Answers of the relay and the Bot API as the Telegram client reads them: command polls, action
// polls, getUpdates batches, and the fingerprints of documents.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_input.h"
#include "telegram/alert_actions.h"
#include "telegram/relay_agent.h"
#include "telegram/relay_commands.h"
#include "telegram/telegram_client.h"

namespace {

// Parses the input once as JSON and gives that same value to each reader of replies, whatever
// shape the reader expects. What the readers extract is then checked: an empty id or a payload
// that is not a JSON object traps. Action payloads are JSON held as text, so this helper parses
// them again, while command payloads are checked directly.
void expectObjectText(const std::string& text) {
    const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_object()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = kelvo_fuzz::asText(data, size);
    // With exceptions off, malformed text gives a discarded value, which ends the run early.
    const nlohmann::json reply = nlohmann::json::parse(text, nullptr, false);
    if (reply.is_discarded()) return 0;

    for (const kelvo_monitoring::MonitoringCommand& command : kelvo_monitoring::commandsFromPollReply(reply))
        if (command.command_id.empty() || command.command.empty() || !command.payload.is_object() ||
            !command.timing.is_object())
            __builtin_trap();

    std::string next;
    const auto relayActions = kelvo_monitoring::actionsFromRelayReply(reply, next);
    for (const kelvo_monitoring::AlertAction& action : relayActions) {
        if (action.id.empty()) __builtin_trap();
        expectObjectText(action.payload);
    }
    // An empty position is accepted only when no actions came back.
    if (!relayActions.empty() && next.empty()) __builtin_trap();

    if (reply.is_object()) {
        for (const kelvo_monitoring::AlertAction& action : kelvo_monitoring::actionsFromBotUpdates(reply, "", next)) {
            if (action.id.empty() || action.action.empty() || action.external_alert_id.empty()) __builtin_trap();
            expectObjectText(action.payload);
        }
        // A position that is not a number makes stoll throw, and nothing here catches it, so that
        // ends the run too.
        if (!next.empty() && std::stoll(next) <= 0) __builtin_trap();
        try {
            (void)kelvo_monitoring::commandsCount(reply);
        } catch (const nlohmann::json::type_error&) {
        }
    }
    if (kelvo_monitoring::documentFingerprint(reply).empty()) __builtin_trap();
    (void)kelvo_monitoring::messageChatId(reply);
    return 0;
}
