/*
 * Turns pressed alert buttons into AlertAction values and tells the peer they were received, over
 * either the relay's queue or the Bot API. pollAlertActions sends one request with the caller's
 * cursor and hands the reply to the reader for that transport, which returns the actions and the
 * cursor for the next poll. A press whose fields exceed their bounds is reduced to its id and a
 * reason, so it can still be acknowledged through ackAlertActions. No poll state is kept here: the
 * caller holds the cursor and passes it back.
 */
#include "telegram/alert_actions.h"

#include <cerrno>
#include <cstdlib>

#include "store/history_event.h"  // compactJson
#include "telegram/telegram_client.h"

namespace kelvo_monitoring {
namespace {

// The bounds count bytes as std::string::size() does, not characters, and are inclusive: an action
// name of 64 bytes passes and one of 65 is ignored.
constexpr std::size_t kActionIdMaxBytes = 256;
constexpr std::size_t kActionNameMaxBytes = 64;
constexpr std::size_t kFieldMaxBytes = 512;
constexpr std::size_t kPayloadMaxBytes = 1024;

// A press that is only acknowledged: nothing of it is kept but its id (and the relay's send id).
void ignoreAction(AlertAction& action, std::string reason) {
    AlertAction ignored;
    ignored.id = std::move(action.id);
    ignored.payload = "{}";
    ignored.ignored_reason = std::move(reason);
    action = std::move(ignored);
}

// Ignores `action` when one of its texts exceeds its bound.
void boundAction(AlertAction& action) {
    if (action.action.size() > kActionNameMaxBytes) return ignoreAction(action, "action name too long");
    // The id is not in this list because both callers deal with it first: an id that is too long
    // leads to no action at all, while a long field here only marks the press as ignored.
    for (const std::string* field : {&action.send_id, &action.external_alert_id, &action.external_incident_id,
                                     &action.telegram_user_id, &action.created_at, &action.chat_id})
        if (field->size() > kFieldMaxBytes) return ignoreAction(action, "field too long");
    if (action.payload.size() > kPayloadMaxBytes) ignoreAction(action, "payload too large");
}

AlertAction actionFromRelayItem(const nlohmann::json& item) {
    AlertAction action;
    action.id = jsonFieldTextOrEmpty(item, "id");
    // A long id is cleared and not cut, since a cut id would name a different action when
    // acknowledged. actionsFromRelayReply then drops the item for its empty id.
    if (action.id.size() > kActionIdMaxBytes) action.id.clear();
    action.send_id = jsonFieldTextOrEmpty(item, "send_id");
    action.external_alert_id = jsonFieldTextOrEmpty(item, "external_alert_id");
    action.external_incident_id = jsonFieldTextOrEmpty(item, "external_incident_id");
    action.action = jsonFieldTextOrEmpty(item, "action");
    const auto payload = item.find("payload");
    action.payload = payload != item.end() && payload->is_object() ? compactJson(*payload) : "{}";
    action.telegram_user_id = jsonFieldTextOrEmpty(item, "telegram_user_id");
    action.created_at = jsonFieldTextOrEmpty(item, "created_at");
    boundAction(action);
    return action;
}

// The action of one callback query; nothing when its data or id is unusable. Data longer than any
// Telegram client can send is kept only as the reason to ignore the press.
std::optional<AlertAction> actionFromCallback(const nlohmann::json& callback) {
    const std::string data = jsonFieldTextOrEmpty(callback, "data");
    AlertAction action;
    action.id = jsonFieldTextOrEmpty(callback, "id");
    if (action.id.empty() || action.id.size() > kActionIdMaxBytes) return std::nullopt;
    if (data.size() > kCallbackDataMaxBytes) {
        ignoreAction(action, "callback data of " + std::to_string(data.size()) + " bytes");
        return action;
    }
    std::string target;
    if (!splitCallbackData(data, action.action, target)) return std::nullopt;
    // Callback data carries a single target, so it fills both ids. alertInlineKeyboard builds that
    // data from the incident id, or from the alert id when there is no incident id.
    action.external_alert_id = target;
    action.external_incident_id = target;
    action.payload = compactJson({{"data", data}, {"direct_bot", true}});
    const auto from = callback.find("from");
    if (from != callback.end() && from->is_object()) action.telegram_user_id = jsonFieldTextOrEmpty(*from, "id");
    const auto message = callback.find("message");
    if (message != callback.end()) action.chat_id = messageChatId(*message);
    boundAction(action);
    return action;
}

// An update the poll did not ask for: its update_id is below the offset sent. The Bot API never
// sends one; a peer that does would have an old press applied again.
bool updateBelowOffset(const nlohmann::json& update, std::int64_t offset) {
    const auto id = update.find("update_id");
    if (id == update.end() || !id->is_number_integer()) return false;
    // Unsigned ids are compared as unsigned, so one above the signed 64-bit range does not turn
    // negative. The offset > 0 test must come first: -1 cast to unsigned would become the largest
    // value and put almost every update below it.
    if (id->is_number_unsigned()) return offset > 0 && id->get<std::uint64_t>() < static_cast<std::uint64_t>(offset);
    return id->get<std::int64_t>() < offset;
}

}  // namespace

bool alertActionFromTrustedChat(const AgentConfig& config, const AlertAction& action) {
    if (!isBotTransport(config.telegram)) return true;
    // A press whose message gave no chat is refused even when bot_chat_id is empty too, which
    // equality alone would let pass.
    return !action.chat_id.empty() && action.chat_id == config.telegram.bot_chat_id;
}

std::optional<std::int64_t> cursorOffset(const std::string& cursor) {
    if (cursor.empty()) return std::nullopt;
    const char* start = cursor.c_str();
    char* end = nullptr;
    // strtoll reports overflow through errno and does not reset it on success, so an old ERANGE
    // would reject a good cursor. "42abc" gives 42, while "abc" leaves end at start and gives
    // nothing.
    errno = 0;
    const long long value = std::strtoll(start, &end, 10);
    if (end == start || errno == ERANGE) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

bool isExpiredCallbackError(const std::string& error) {
    return error.find("query is too old") != std::string::npos || error.find("query ID is invalid") != std::string::npos;
}

std::vector<AlertAction> actionsFromRelayReply(const nlohmann::json& reply, std::string& nextCursor) {
    std::vector<AlertAction> actions;
    nextCursor = jsonFieldTextOrEmpty(reply, "next_cursor");
    bool leftUnread = false;
    if (reply.is_object()) {
        const auto items = reply.find("actions");
        if (items != reply.end() && items->is_array())
            for (const nlohmann::json& item : *items) {
                if (!item.is_object()) continue;
                // The limit is tested only when another object turns up, so a reply of exactly 50
                // usable actions leaves leftUnread false and keeps next_cursor. Items dropped for
                // their id do not count towards the 50.
                if (actions.size() == kRelayActionsPerPoll) {
                    leftUnread = true;
                    break;
                }
                AlertAction action = actionFromRelayItem(item);
                if (!action.id.empty()) actions.push_back(std::move(action));
            }
    }
    // With 60 usable actions and a next_cursor past all of them, the first 50 are returned and the
    // cursor becomes the 50th id; keeping next_cursor would skip the other 10.
    if (!actions.empty() && (nextCursor.empty() || leftUnread)) nextCursor = actions.back().id;
    return actions;
}

std::vector<AlertAction> actionsFromBotUpdates(const nlohmann::json& reply, const std::string& cursor,
                                               std::string& nextCursor) {
    std::vector<AlertAction> actions;
    nextCursor.clear();
    const std::optional<std::int64_t> asked = cursorOffset(cursor);
    // Starting from the offset asked for keeps the cursor when no updates arrive: cursor "500" and
    // an empty result give "500" again.
    std::int64_t running = asked.value_or(0);
    // Read in place: the answer may be megabytes. An answer that is no object throws type_error.
    static const nlohmann::json noUpdates = nlohmann::json::array();
    const auto& members = reply.get_ref<const nlohmann::json::object_t&>();
    const auto found = members.find("result");
    const nlohmann::json& updates = found == members.end() ? noUpdates : found->second;
    std::size_t read = 0;
    if (updates.is_array())
        for (const nlohmann::json& update : updates) {
            if (read++ == kBotUpdatesPerPoll) break;
            if (!update.is_object() || (asked && updateBelowOffset(update, *asked))) continue;
            // This runs before the callback checks so that updates with no usable press also move
            // the offset and are not fetched again.
            advanceUpdateOffset(update, running);
            const auto callback = update.find("callback_query");
            if (callback == update.end() || !callback->is_object()) continue;
            if (std::optional<AlertAction> action = actionFromCallback(*callback)) actions.push_back(std::move(*action));
        }
    if (running > 0) nextCursor = std::to_string(running);
    return actions;
}

bool TelegramClient::pollAlertActions(const std::string& cursor, std::vector<AlertAction>& actions,
                                      std::string& nextCursor, std::string* error, HttpExchange* exchange) const {
    actions.clear();
    nextCursor.clear();
    if (exchange != nullptr) *exchange = HttpExchange{};
    if (!isReady()) return true;
    const AgentConfig& config = *config_;
    nlohmann::json reply;

    if (!isBotTransport(config.telegram)) {
        if (!config.telegram.poll_actions) return true;
        std::string path = "/api/v1/alerts/actions/poll";
        if (CURL* handle = curl_easy_init()) {
            path += "?project_id=" + escapeQueryValue(handle, config.telegram.project_id) +
                    "&integration_id=" + escapeQueryValue(handle, config.telegram.integration_id) +
                    "&agent_id=" + escapeQueryValue(handle, config.agent.id) +
                    "&limit=" + std::to_string(kRelayActionsPerPoll);
            if (!cursor.empty()) path += "&cursor=" + escapeQueryValue(handle, cursor);
            curl_easy_cleanup(handle);
        }
        if (!relayRequest("GET", path, nullptr, reply, error, exchange)) return false;
        actions = actionsFromRelayReply(reply, nextCursor);
        return true;
    }

    const std::optional<std::int64_t> offset = cursorOffset(cursor);
    nlohmann::json body = {{"timeout", 0}};
    // getUpdates confirms all updates below the offset it is sent, and Telegram does not return
    // them again, so a new cursor belongs here only once the earlier actions are dealt with.
    if (offset) body["offset"] = *offset;
    if (!botRequest("getUpdates", &body, reply, error, exchange)) return false;
    actions = actionsFromBotUpdates(reply, cursor, nextCursor);
    return true;
}

bool TelegramClient::ackAlertActions(const std::vector<std::string>& actionIds, std::string* error,
                                     HttpExchange* exchange) const {
    if (exchange != nullptr) *exchange = HttpExchange{};
    if (!isReady() || actionIds.empty()) return true;
    const AgentConfig& config = *config_;
    nlohmann::json reply;
    if (!isBotTransport(config.telegram)) {
        const nlohmann::json body = {
            {"project_id", config.telegram.project_id},
            {"integration_id", config.telegram.integration_id},
            {"action_ids", actionIds},
        };
        return relayRequest("POST", "/api/v1/alerts/actions/ack", &body, reply, error, exchange);
    }
    for (const std::string& id : actionIds) {
        if (id.empty()) continue;
        const nlohmann::json body = {{"callback_query_id", id}};
        // The refusal is read even when the caller keeps no error, so that an expired callback
        // never holds the cursor back.
        std::string failure;
        if (botRequest("answerCallbackQuery", &body, reply, &failure, exchange)) continue;
        // An expired callback is passed over and the loop goes on; any other refusal stops it with
        // the later ids unsent. Since error is filled in both cases, it may hold text after a true
        // return.
        if (error != nullptr) *error = failure;
        if (!isExpiredCallbackError(failure)) return false;
    }
    return true;
}

}  // namespace kelvo_monitoring
