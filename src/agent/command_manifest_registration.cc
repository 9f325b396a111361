/*
 * Registers the agent at the relay, at most one attempt per call, so it can be called repeatedly.
 * A call passes the gates (settings, identity, retry time), tries the full registration and then
 * the manifest alone, and records the outcome. The registered identity lives in process memory,
 * while the failure count and retry time live in the store, where a restarted process finds them.
 */
#include "agent/command_manifest_registration.h"

#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/daemon_support.h"
#include "agent/relay_heartbeat.h"
#include "commands/capabilities.h"
#include "commands/commands_manifest.h"
#include "foundation/default_config.h"
#include "foundation/logger.h"
#include "foundation/time_utils.h"

namespace kelvo_monitoring {
namespace {

constexpr const char* kPrefix = "telegram.commands.manifest";

// The identity this process registered last; a new process registers again.
std::string& registeredIdentity() {
    static std::string identity;
    return identity;
}

// The separators keep this text from ever being empty, so it differs from the initial
// registeredIdentity() and the first call of a process gets past that check. A change to any of
// the four parts leads to a new registration.
std::string registrationIdentity(const AgentConfig& config) {
    return config.telegram.integration_id + "|" + config.telegram_commands.executor_key + "|" +
           commandsAgentId(config) + "|" + commandsServerName(config);
}

// One relay call; an exception on the way (a malformed answer) is that call's failure.
template <typename Call>
bool relayCall(Call call, std::string& error) {
    try {
        return call();
    } catch (const std::exception& failure) {
        error = failure.what();
        return false;
    }
}

}  // namespace

void registerCommandManifest(StateStore& store, TelegramClient& client, const AgentConfig& config) {
    if (!config.telegram_commands.enabled || !config.telegram_commands.register_manifest) return;
    const std::string identity = registrationIdentity(config);
    if (identity == registeredIdentity()) return;
    // Zero means that no retry is scheduled. The time is in microseconds, like nowMicros(), and
    // holds back a changed identity too.
    const std::uint64_t nextAttempt = readStateUInt64(store, std::string(kPrefix) + ".next_attempt_at");
    if (nextAttempt != 0 && static_cast<std::uint64_t>(nowMicros()) < nextAttempt) return;

    writeJournal(store, "telegram_commands", "command_manifest_registration_started", "started",
                 "command manifest registration started", nlohmann::json::object());
    logMessage(LogLevel::Info, "command manifest registration started");

    const nlohmann::json manifest = buildCommandsManifest(config);
    const nlohmann::json capabilities = buildCapabilities(config);
    std::string error;
    bool registered = relayCall([&] { return client.registerAgent(capabilities, manifest, &error); }, error);
    // The manifest upload is only the fallback; either call succeeding counts as registered.
    if (!registered) {
        registered = relayCall([&] { return client.registerCommandsManifest(manifest, &error); }, error);
    }

    if (!registered) {
        // Continues the stored count: after 2 recorded failures this one is passed on as 3.
        const std::int32_t failures = readStateInt(store, std::string(kPrefix) + ".failures") + 1;
        retryBackoff(store, kPrefix, failures);
        writeJournal(store, "telegram_commands", "command_manifest_registration_failed", "failed", error,
                     {{"failures", failures}});
        logMessage(LogLevel::Warn, "command manifest registration failed: " + error);
        return;
    }

    store.setState(std::string(kPrefix) + ".last_success_at", std::to_string(nowMicros()));
    store.setState(std::string(kPrefix) + ".failures", "0");
    store.setState(std::string(kPrefix) + ".next_attempt_at", "0");
    // Set last: if a state write above throws, the identity stays unregistered and a later call
    // tries again.
    registeredIdentity() = identity;
    const auto commands = manifest.find("commands");
    const std::size_t count = commands != manifest.end() && commands->is_array() ? commands->size() : 0;
    writeJournal(store, "telegram_commands", "command_manifest_registered", "ok", "command manifest registered",
                 {{"commands", count}});
    logMessage(LogLevel::Info, "command manifest registered");
}

}  // namespace kelvo_monitoring
