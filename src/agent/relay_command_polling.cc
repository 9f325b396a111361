/*
 * Each pass checks the retry time and the poll spacing in the key/value state, fetches a batch
 * from the relay and walks it in order, writing each step to the journal. A command for this
 * server is looked up among the handled ids: a new one goes through handleCommand, a known one
 * through replyFromDocument, and both end in the same sendCommandReply. Ids are collected once
 * answered or found to belong elsewhere, and one ackCommands call at the end reports them
 * together. HandledCommands is loaded once per non-empty batch and saved at every change.
 */
#include "agent/relay_command_polling.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/daemon_support.h"
#include "agent/relay_heartbeat.h"
#include "commands/command_dispatcher.h"
#include "commands/command_replies.h"
#include "foundation/json_reading.h"
#include "foundation/logger.h"
#include "foundation/peer_text.h"
#include "foundation/time_utils.h"
#include "store/check_result.h"

namespace kelvo_monitoring {
namespace {

// Goes to retryBackoff as well as to key(), so the wait and the failure count written there are
// the ones read back here.
constexpr const char* kPrefix = "telegram.commands.poll";
constexpr std::int64_t kMicrosPerSecond = 1000000;
// The ids of the commands handled last, oldest first: [{"id", "at", "reply"}], at most
// kHandledIdsKept of them; only the newest kRepliesKept keep their reply.
constexpr const char* kHandledKey = "telegram.commands.handled";
// The whole list is saved as one JSON text on every change, so these bounds also limit the size of
// that state value. An id pushed out of the list counts as new if it is delivered again.
constexpr std::size_t kHandledIdsKept = 500;
constexpr std::size_t kRepliesKept = 20;
constexpr const char* kAlreadyHandledText = "ℹ️ Команда уже обработана.";

// The suffix brings its own dot: key(".failures") gives "telegram.commands.poll.failures".
std::string key(const char* suffix) { return std::string(kPrefix) + suffix; }

nlohmann::json commandDetails(const MonitoringCommand& command) {
    return {{"command_id", command.command_id}, {"command", command.command}, {"server_name", command.server_name}};
}

// Null, an empty array and an empty object hold no documents.
bool hasDocuments(const nlohmann::json& documents) {
    if (documents.is_null()) return false;
    if ((documents.is_array() || documents.is_object()) && documents.empty()) return false;
    return true;
}

// Blank text gives "", and " /PING\n" gives "/ping". The unsigned char parameter of the lambda
// matters: std::tolower is undefined for negative values, which plain char can hold for non-ASCII
// bytes.
std::string lowerTrimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t\n\v\f\r");
    if (first == std::string::npos) return "";
    const std::size_t last = text.find_last_not_of(" \t\n\v\f\r");
    std::string name = text.substr(first, last - first + 1);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return name;
}

bool isPing(const MonitoringCommand& command) {
    const std::string name =
        lowerTrimmed(command.command.empty() ? jsonFieldAsString(command.payload, "command", "") : command.command);
    // The bare word must match in full, while the slash form only has to start the text, so "/ping
    // now" counts and "ping now" does not.
    return name == "ping" || name.rfind("/ping", 0) == 0;
}

// isoTimeOrNow yields whole seconds for readable text, so such spans are multiples of 1000:
// 12:00:01Z to 12:00:03Z gives 2000. The result is negative when `to` is the earlier one.
std::int64_t millisBetween(const std::string& from, const std::string& to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(isoTimeOrNow(to) - isoTimeOrNow(from)).count();
}

// Ping timings in the key/value state and one stored check result (not an incident).
void recordPing(StateStore& store, const MonitoringCommand& command, const std::string& received,
                const std::string& started, const std::string& finished) {
    store.setState("telegram.ping.last_at", finished);
    const std::int64_t checkSpan = millisBetween(started, finished);
    const std::int64_t agentCheckMs = checkSpan >= 1 ? checkSpan : 0;
    store.setState("telegram.ping.last_agent_check_ms", std::to_string(agentCheckMs));
    // -1 stands for a missing creation time; the to-agent key in the state then keeps its older
    // value. A negative span, from clocks that disagree, is stored there as 0 but labelled "n/a"
    // in the check result.
    std::int64_t toAgentMs = -1;
    if (command.timing.is_object()) {
        const std::string created = jsonFieldAsString(command.timing, "command_created_at", "");
        if (!created.empty()) {
            toAgentMs = millisBetween(created, received);
            store.setState("telegram.ping.last_to_agent_ms", std::to_string(toAgentMs >= 1 ? toAgentMs : 0));
        }
    }
    // The value is the sum of both parts: 1000 ms in the agent after 2000 ms on the way gives
    // 3000. An unknown or negative way time adds nothing.
    CheckResult result("telegram_ping", "agent", "telegram", Severity::Info, "Telegram ping",
                       "ping reached agent and command handler completed",
                       static_cast<double>(agentCheckMs + (toAgentMs >= 0 ? toAgentMs : 0)), "ms",
                       {{"agent_check_ms", std::to_string(agentCheckMs)},
                        {"to_agent_ms", toAgentMs >= 0 ? std::to_string(toAgentMs) : "n/a"}});
    result.created_at = finished;
    store.insertCheckResult(result);
}

// The dispatcher's reply; a run that throws is answered as failed with the error text.
CommandReply runCommand(const AgentConfig& config, StateStore& store, const MonitoringCommand& command) {
    // A failure becomes an ordinary reply here, so handleCommand still times it, remembers it and
    // hands it on to be sent.
    try {
        return dispatchMonitoringCommand(config, store, command);
    } catch (const std::exception& error) {
        logMessage(LogLevel::Warn, "command " + peerText(command.command_id) + " failed: " + error.what());
        return makeFailureReply(config, command.command, error.what());
    }
}

// The member names must match those that replyFromDocument reads, or a field is lost when a kept
// reply is sent again.
nlohmann::json replyDocument(const CommandReply& reply) {
    return {{"ok", reply.ok},           {"status", reply.status},       {"text", reply.text},
            {"buttons", reply.buttons}, {"documents", reply.documents}, {"timing", reply.timing}};
}

// The kept reply, or the short one for a command whose reply is no longer (or was never) kept.
CommandReply replyFromDocument(const nlohmann::json& entry) {
    const auto kept = entry.find("reply");
    // An id stored before a run that ended the process has no "reply" member and takes this path
    // too.
    if (kept == entry.end() || !kept->is_object()) {
        CommandReply reply;
        reply.text = kAlreadyHandledText;
        reply.buttons = nlohmann::json::array({menuButton()});
        return reply;
    }
    CommandReply reply;
    const auto ok = kept->find("ok");
    // Only a stored false makes a failed reply; a missing or non-boolean "ok" counts as true, and
    // the default status follows from it.
    reply.ok = ok == kept->end() || !ok->is_boolean() || ok->get<bool>();
    reply.status = jsonFieldAsString(*kept, "status", reply.ok ? "ok" : "failed");
    reply.text = jsonFieldAsString(*kept, "text", "");
    // The pairs hold pointers so that the loop can write into the reply; a missing member leaves
    // the field at its default. Inside the loop the name `key` hides the function key().
    for (auto [field, key] : {std::pair{&reply.buttons, "buttons"}, std::pair{&reply.documents, "documents"},
                              std::pair{&reply.timing, "timing"}}) {
        const auto member = kept->find(key);
        if (member != kept->end()) *field = *member;
    }
    return reply;
}

// The memory of handled command ids, in the key/value state so that it outlives the process.
class HandledCommands {
public:
    explicit HandledCommands(StateStore& store) : store_(store) {
        const nlohmann::json stored = readBoundedJsonOrDiscarded(store.getState(kHandledKey, ""));
        if (!stored.is_array()) return;  // none yet, or unreadable: nothing is remembered
        for (const nlohmann::json& entry : stored) {
            // This filter is what lets find() take "id" as a string reference without checking.
            // Entries it drops disappear from the state at the next remember().
            if (entry.is_object() && entry.contains("id") && entry.at("id").is_string()) entries_.push_back(entry);
        }
    }

    // The entry of a handled id, or nullptr.
    const nlohmann::json* find(const std::string& id) const {
        // The pointer leads into entries_, which remember() erases from and appends to, so it must
        // not be used after the next remember().
        for (const nlohmann::json& entry : entries_) {
            if (entry.at("id").get_ref<const std::string&>() == id) return &entry;
        }
        return nullptr;
    }

    // Stores the id as handled now, with its reply when one is given; the oldest ids and replies
    // beyond the bounds go.
    void remember(const std::string& id, const CommandReply* reply) {
        // Dropping the old entry first avoids a duplicate and moves the id to the newest end: a,
        // b, c becomes a, c, b when b is remembered again.
        entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                      [&](const nlohmann::json& entry) { return entry.at("id") == id; }),
                       entries_.end());
        nlohmann::json entry = {{"id", id}, {"at", nowIso8601()}};
        if (reply != nullptr) entry["reply"] = replyDocument(*reply);
        entries_.push_back(std::move(entry));
        if (entries_.size() > kHandledIdsKept) entries_.erase(entries_.begin(), entries_.end() - kHandledIdsKept);
        // With 25 entries this strips indexes 0 to 4 and leaves the last 20. The condition is a
        // sum because size() - kRepliesKept would wrap around for a shorter list.
        for (std::size_t i = 0; i + kRepliesKept < entries_.size(); ++i) entries_[i].erase("reply");
        // The replace handler writes invalid UTF-8 as U+FFFD; with the strict default, a reply
        // holding such bytes would make dump throw.
        store_.setState(kHandledKey, nlohmann::json(entries_).dump(-1, ' ', false,
                                                                    nlohmann::json::error_handler_t::replace));
    }

private:
    StateStore& store_;
    // Oldest first; each element is an object with a string "id".
    std::vector<nlohmann::json> entries_;
};

// The relay poll; an exception on the way (a malformed answer) counts as a failed poll.
bool pollRelay(TelegramClient& client, std::vector<MonitoringCommand>& commands, std::string& error) {
    try {
        return client.pollCommands(commands, &error);
    } catch (const std::exception& failure) {
        // The exception may come after some commands were already added, so the partial batch is
        // dropped.
        commands.clear();
        error = failure.what();
        return false;
    }
}

// Runs a command not handled before: its id is remembered before the run (a run that ends this
// process, restart_monitoring, must not come back as a new one) and again with the reply.
CommandReply handleCommand(StateStore& store, TelegramClient& client, const AgentConfig& config,
                           const MonitoringCommand& command, HandledCommands& handled) {
    handled.remember(command.command_id, nullptr);
    // Both times are taken before the progress call, so the check span covers that call as well as
    // the run.
    const std::string received = nowIso8601();
    const std::string started = nowIso8601();
    client.sendCommandProgress(command.command_id, "running",
                               {{"stage", "started"}, {"percent", 5}, {"message", "Команда получена агентом"}});
    CommandReply reply = runCommand(config, store, command);
    const std::string finished = nowIso8601();

    // Timing members set by the command survive unless they carry one of the three agent names; a
    // value that is not an object is replaced.
    nlohmann::json timing = reply.timing.is_object() ? reply.timing : nlohmann::json::object();
    timing["agent_received_at"] = received;
    timing["agent_check_started_at"] = started;
    timing["agent_check_finished_at"] = finished;
    // Nested under its own name, so the incoming members cannot overwrite the agent's.
    if (command.timing.is_object()) timing["command"] = command.timing;
    reply.timing = std::move(timing);

    // This is outside the try block of runCommand: a store error here leaves the whole poll, with
    // the id already remembered but without its reply.
    if (isPing(command)) recordPing(store, command, received, started, finished);
    if (hasDocuments(reply.documents)) {
        client.sendCommandProgress(
            command.command_id, "uploading",
            {{"stage", "documents"}, {"percent", 90}, {"message", "Готовлю документы для Telegram"}});
    }
    // Saved before the caller sends it, so that a reply that fails to go out can be repeated from
    // the kept copy.
    handled.remember(command.command_id, &reply);
    return reply;
}

}  // namespace

void pollTelegramCommands(StateStore& store, TelegramClient& client, const AgentConfig& config) {
    if (!config.telegram_commands.enabled) return;
    const std::uint64_t now = static_cast<std::uint64_t>(nowMicros());
    const std::uint64_t nextAttempt = readStateUInt64(store, key(".next_attempt_at"));
    // 0 means that no wait is set: a missing or unreadable value reads as 0, and a successful poll
    // writes it.
    if (nextAttempt != 0 && now < nextAttempt) return;
    const std::int64_t interval = std::max(config.telegram_commands.poll_interval_sec, 1);
    const std::uint64_t lastPoll = readStateUInt64(store, key(".last_poll_at"));
    // With a 30-second interval and the last poll at 80 s, a pass at 100 s stops here and one at
    // 110 s polls. A last poll that lies ahead of the clock does not hold the poll up.
    if (lastPoll != 0 && now >= lastPoll &&
        now - lastPoll < static_cast<std::uint64_t>(interval * kMicrosPerSecond)) {
        return;
    }

    writeJournal(store, "telegram_commands", "command_polling_started", "started", "command polling started",
                 nlohmann::json::object());
    std::vector<MonitoringCommand> commands;
    std::string error;
    if (!pollRelay(client, commands, error)) {
        // The count goes up by one and retryBackoff stores it with the wait, so the third failure
        // in a row waits 60 seconds. ".last_poll_at" is left alone and keeps the time of the last
        // successful poll.
        const std::int32_t failures = readStateInt(store, key(".failures")) + 1;
        retryBackoff(store, kPrefix, failures);
        writeJournal(store, "telegram_commands", "command_polling_failed", "failed", error, {{"failures", failures}});
        logMessage(LogLevel::Warn, "command polling failed: " + error);
        return;
    }
    // The clock is read again, so the spacing runs from the end of the poll. Saving this before
    // the commands run keeps the schedule right even if one of them ends the process.
    store.setState(key(".last_poll_at"), std::to_string(nowMicros()));
    store.setState(key(".failures"), "0");
    store.setState(key(".next_attempt_at"), "0");
    if (commands.empty()) return;

    std::vector<std::string> acknowledged;
    // Each id once, in the order handled: a command delivered twice in one poll is acknowledged once.
    const auto acknowledge = [&](const std::string& id) {
        if (std::find(acknowledged.begin(), acknowledged.end(), id) == acknowledged.end()) acknowledged.push_back(id);
    };
    HandledCommands handled(store);
    for (const MonitoringCommand& command : commands) {
        writeJournal(store, "telegram_commands", "command_received", "ok", "command received",
                     {{"command_id", command.command_id},
                      {"command", command.command},
                      {"server_name", command.server_name},
                      {"telegram_user_id", command.telegram_user_id},
                      {"recipient_ref", command.recipient_ref}});
        // Tested before the lookup, so a command for another server takes no place among the
        // handled ids.
        if (!isCommandForThisServer(config, command)) {
            writeJournal(store, "telegram_commands", "command_ignored_wrong_server", "ignored",
                         "command ignored wrong server", commandDetails(command));
            acknowledge(command.command_id);
            continue;
        }
        // A command the relay hands out again (its acknowledgement did not reach it) is not run
        // again: its reply is.
        const nlohmann::json* earlier = handled.find(command.command_id);
        CommandReply reply;
        if (earlier != nullptr) {
            writeJournal(store, "telegram_commands", "command_already_handled", "ignored", "command already handled",
                         commandDetails(command));
            reply = replyFromDocument(*earlier);
        } else {
            // This also updates `handled`, so the same id later in this batch finds an entry and
            // is not run a second time.
            reply = handleCommand(store, client, config, command, handled);
        }
        std::string replyError;
        // After a failed send this delivery is not acknowledged. If the relay delivers the id
        // again, it is answered from the handled ids without another run.
        if (!client.sendCommandReply(command.command_id, reply, &replyError)) {
            writeJournal(store, "telegram_commands", "command_reply_failed", "failed", replyError,
                         {{"command_id", command.command_id}, {"command", command.command}});
            logMessage(LogLevel::Warn, "command reply failed: " + replyError);
            continue;
        }
        writeJournal(store, "telegram_commands", "command_reply_sent", "ok", "command reply sent",
                     {{"command_id", command.command_id}, {"command", command.command}, {"status", reply.status}});
        acknowledge(command.command_id);
    }

    if (acknowledged.empty()) return;
    std::string ackError;
    const nlohmann::json count = {{"command_count", acknowledged.size()}};
    // A failure here changes neither the poll schedule nor the handled ids, so commands that come
    // back are recognised.
    if (client.ackCommands(acknowledged, &ackError)) {
        writeJournal(store, "telegram_commands", "command_ack_sent", "ok", "command ack sent", count);
    } else {
        writeJournal(store, "telegram_commands", "command_ack_failed", "failed", ackError, count);
        logMessage(LogLevel::Warn, "command ack failed: " + ackError);
    }
}

}  // namespace kelvo_monitoring
