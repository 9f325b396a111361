// The service against misbehaving peers, one mode a run, for scripts/hostile-peers:
//
//   hostile-peers-harness <agent program> <mode> <work dir> [hostile seconds] [recovery seconds]
//   hostile-peers-harness --modes | --header
//
// It starts the Bot API, relay and site stand-ins, writes a configuration into <work dir> (a fast
// pace, three HTTP checks whose sites fail during the hostile phase, a small storage cap), runs
// `<agent> run`, lets one peer misbehave as <mode> says, then heals it and waits for the recovery
// (every incident's card delivered, showing its latest state, the queue empty) or its deadline,
// and ends the service with SIGTERM. It prints one line of tab-separated measures (--header names
// them) and exits 1 when the service broke a bound (the reasons in the last column), 2 when the
// harness itself could not run.
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/config_writer.h"
#include "foundation/default_config.h"
#include "support/bot_api_stand_in.h"
#include "support/checks_off.h"
#include "support/child_process.h"
#include "support/payment_network.h"
#include "support/http_stand_in.h"
#include "support/relay_stand_in.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using kelvo_test::RecordedRequest;
using kelvo_test::StandInResponse;
using Clock = std::chrono::steady_clock;

// The bounds the service is held to.
constexpr int kPaceSeconds = 2;            // telegram_commands.poll_interval_sec: the sleep between iterations
constexpr int kRequestLimitSeconds = 10;   // one request's time limit
constexpr std::uint64_t kCapBytes = 10ULL << 20;  // storage.max_local_bytes
constexpr std::uint64_t kCapSlackBytes = 5ULL << 20;
// Past this size of everything the service wrote (database, log, spool) it is killed: the bound is
// broken already, and the disk is shared.
constexpr std::uint64_t kRunawayBytes = 64ULL << 20;
// The misbehaviours.
constexpr int kStallMs = 30000;
constexpr int kRetryAfterSeconds = 5;
constexpr std::size_t kBigBytes = 50ULL << 20;
constexpr int kDepth = 100000;
constexpr int kFloodPresses = 3000;
constexpr int kFloodCommands = 200;

const std::vector<std::string> kModes = {
    "healthy",      "stall",       "trickle",      "big200",     "big500",          "malformed",
    "wrongtype",    "deep",        "429",          "redirect",   "cut",             "flood",
    "relay-healthy", "relay-outage", "relay-stall", "relay-big500", "relay-deep", "relay-wrongtype", "relay-flood",
};

const std::vector<std::string> kColumns = {
    "mode",  "passes", "worst gap s", "peak RSS MB", "db MB",  "crash",
    "cards", "stale",  "duplicates",  "tokens",      "peer requests", "verdict",
};

// The three monitored sites: alpha fails from the start, beta from the middle of the hostile
// phase on, gamma fails and recovers within it.
const std::vector<std::string> kSites = {"alpha-site", "beta-site", "gamma-site"};

bool isRelayMode(const std::string& mode) { return mode.rfind("relay-", 0) == 0; }

// JSON nested kDepth levels: arrays, or objects of one member "a".
std::string deepJson(bool objects = false) {
    if (!objects) return std::string(kDepth, '[') + std::string(kDepth, ']');
    std::string text;
    text.reserve(static_cast<std::size_t>(kDepth) * 6);
    for (int i = 0; i < kDepth; ++i) text += "{\"a\":";
    text += "1";
    text.append(kDepth, '}');
    return text;
}

std::shared_ptr<const std::string> bigBody(const std::string& head, const std::string& tail) {
    auto body = std::make_shared<std::string>();
    body->reserve(head.size() + kBigBytes + tail.size());
    *body += head;
    body->append(kBigBytes, 'x');
    *body += tail;
    return body;
}

// A Bot API success as sendMessage gives it.
std::string okSendBody() {
    return kelvo_test::BotApiStandIn::okBody({{"chat", {{"id", "42"}}}, {"message_id", 4242}});
}

std::string methodOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// A delivery the peer accepted with an answer the service can read: what a user would see.
struct Delivery {
    std::string key;    // the incident (or else the site) whose card it is, "" for other messages
    std::string state;  // "resolved", "acknowledged" or "open"
    bool newMessage = false;
    std::string text;  // method and text, for the record of the run
};

// A flood of button presses on the Bot API: `count` callback queries from the trusted chat.
json pressFlood(int& nextUpdate, const std::string& incident) {
    json updates = json::array();
    for (int i = 0; i < kFloodPresses; ++i) {
        const int id = nextUpdate++;
        const std::string data = i % 10 == 9 ? "details:" + std::string(20000, 'z') : "acknowledge:" + incident;
        updates.push_back({{"update_id", id},
                           {"callback_query",
                            {{"id", "cb" + std::to_string(id)},
                             {"data", data},
                             {"from", {{"id", 777}}},
                             {"message", {{"message_id", 101}, {"chat", {{"id", "42"}}}}}}}});
    }
    return updates;
}

class Harness {
public:
    Harness(std::string agent, std::string mode, fs::path work, int hostileSeconds, int recoverySeconds)
        : agent_(std::move(agent)), mode_(std::move(mode)), work_(std::move(work)), hostileSeconds_(hostileSeconds),
          recoverySeconds_(recoverySeconds) {}

    int run();
    // Removes the service key's folder (the program leaves without destructors).
    void removeKeys() {
        if (keys_) fs::remove_all(keys_->path());
    }

private:
    void setUpPeers();
    void writeConfig();
    std::optional<StandInResponse> botAnswer(const RecordedRequest& request);
    std::optional<StandInResponse> botHostile(const std::string& method, const RecordedRequest& request,
                                              bool& readable);
    std::optional<StandInResponse> relayAnswer(const RecordedRequest& request);
    std::optional<StandInResponse> relayHostile(const RecordedRequest& request, bool& readable);
    void recordBotDelivery(const std::string& method, const std::string& body);
    void recordRelayDelivery(const std::string& body);
    void sample();
    std::vector<std::pair<std::string, std::string>> incidents() const;  // (id, site), oldest first
    std::string incidentOf(const std::string& site) const;
    std::int64_t count(const std::string& sql) const;
    std::vector<double> alphaPassTimes() const;
    bool recovered(std::int64_t passesAtHeal, std::string* why) const;
    std::int64_t tokenOccurrences() const;

    std::string agent_;
    std::string mode_;
    fs::path work_;
    int hostileSeconds_;
    int recoverySeconds_;
    std::string db_;

    kelvo_test::BotApiStandIn bot_;
    kelvo_test::RelayStandIn relay_;
    kelvo_test::HttpStandIn sites_;
    kelvo_test::HttpStandIn collector_;  // where the redirects point
    // The relay transport pays for its cards: a network that books the transfers, and the service
    // key it needs (relay modes only).
    std::unique_ptr<kelvo_test::PaymentNetwork> network_;
    std::unique_ptr<kelvo_test::TempDir> keys_;

    std::atomic<bool> hostile_{true};
    std::atomic<std::int64_t> peerRequests_{0};  // requests to the misbehaving peer in the hostile phase
    std::atomic<std::int64_t> hostileSends_{0};  // sends and edits (upserts) among them
    mutable std::mutex mutex_;
    std::vector<Delivery> deliveries_;
    std::vector<Delivery> relayDeliveries_;  // upserts accepted, in order
    std::string floodIncident_ = "none";
    int nextUpdate_ = 1;
    std::atomic<int> sendTurn_{0};
    int nextCommand_ = 1;

    std::atomic<bool> sampling_{true};
    std::atomic<pid_t> pid_{-1};
    std::atomic<std::int64_t> peakRssKb_{0};
    std::atomic<std::uint64_t> peakDbBytes_{0};
    std::atomic<bool> runaway_{false};
};

void Harness::setUpPeers() {
    relay_.serveRestApi();
    for (const std::string& site : kSites) sites_.reply("/" + site, StandInResponse(200, "ok", "text/plain"));
    sites_.reply("/alpha-site", StandInResponse(503, "down", "text/plain"));
    collector_.onPattern(".*", [](const RecordedRequest&) { return StandInResponse(200, R"({"ok":true,"result":true})"); });
    bot_.http().intercept([this](const RecordedRequest& request) { return botAnswer(request); });
    relay_.http().intercept([this](const RecordedRequest& request) { return relayAnswer(request); });
}

void Harness::writeConfig() {
    kelvo_monitoring::AgentConfig config = kelvo_monitoring::defaultConfig();
    kelvo_test::disableAllChecks(config.checks);
    db_ = (work_ / "state" / "agent.db").string();
    config.storage.local_db = db_;
    config.storage.max_local_bytes = kCapBytes;
    config.agent.server_name = "hostile-1";
    config.kvl.enabled = true;
    config.kvl.queue_only = false;
    config.kvl.transport = "spool";
    config.kvl.export_dir = work_ / "spool";
    config.kvl.wallet_file = work_ / "agent.kvl";
    config.reports.daily.enabled = false;
    config.telegram.api_base = relay_.apiBase();
    config.telegram.project_id = "p1";
    config.telegram.integration_id = "i1";
    config.telegram_commands.enabled = true;
    config.telegram_commands.poll_interval_sec = kPaceSeconds;
    if (isRelayMode(mode_)) {
        network_ = std::make_unique<kelvo_test::PaymentNetwork>();
        keys_ = std::make_unique<kelvo_test::TempDir>();
        network_->payOnRelayTransport(config, *keys_, relay_, {{"server_alert_basic", "0.25"}});
        config.telegram.enabled = true;
        config.telegram.bot_token = bot_.token();  // unused on the relay: it must not show anywhere either
    } else {
        bot_.configure(config.telegram);
    }
    config.telegram.poll_interval = "0";
    config.checks.http.enabled = true;
    config.checks.http.interval = "1s";
    for (const std::string& site : kSites) {
        kelvo_monitoring::HttpCheckItem item;
        item.name = site;
        item.url = sites_.url("/" + site);
        item.timeout = "3s";
        config.checks.http.items.push_back(item);
    }
    kelvo_monitoring::writeConfigYaml(config, work_ / "config.yaml");
}

std::optional<StandInResponse> Harness::botAnswer(const RecordedRequest& request) {
    const std::string method = methodOf(request.path);
    const bool sending = method == "sendMessage" || method == "editMessageText";
    std::optional<StandInResponse> out;
    bool readable = true;
    if (hostile_ && !isRelayMode(mode_) && mode_ != "healthy") {
        out = botHostile(method, request, readable);
        if (out) {
            ++peerRequests_;
            if (sending) ++hostileSends_;
        }
    }
    if (sending && readable) recordBotDelivery(method, request.body);
    return out;
}

// The misbehaving Bot API's answer, nullopt where the mode leaves the method healthy. `readable`
// tells whether the peer accepted the request: a whole 2xx answer that is no explicit refusal
// ("ok": false), however unreadable its body (a message the user sees as sent). A stalled,
// trickled or cut answer is a transport failure, after which the request is rightly made again.
std::optional<StandInResponse> Harness::botHostile(const std::string& method, const RecordedRequest& request,
                                                   bool& readable) {
    readable = false;
    const std::string echo = "cannot handle " + request.target;  // the path holds the token
    if (mode_ == "stall") {
        StandInResponse response(200, okSendBody());
        response.delayMs = kStallMs;
        return response;
    }
    if (mode_ == "trickle") {
        std::string body = okSendBody();
        body.append(4096, ' ');
        return kelvo_test::trickledResponse(StandInResponse(200, body), 16, 500);
    }
    if (mode_ == "cut") {
        std::string body = okSendBody();
        body.append(65536, ' ');
        return kelvo_test::cutResponse(StandInResponse(200, body), 40);
    }
    if (mode_ == "big200") {
        readable = true;
        return kelvo_test::sharedBodyResponse(
            200, bigBody(R"({"ok":true,"result":{"message_id":7,"chat":{"id":"42"},"text":")" + echo + " ", "\"}}"));
    }
    if (mode_ == "big500") {
        return kelvo_test::sharedBodyResponse(
            500, bigBody(R"({"ok":false,"error_code":500,"description":")" + echo + " ", "\"}"));
    }
    if (mode_ == "malformed") {
        readable = true;
        return StandInResponse(200, R"({"ok":true,"result":{"message_id":)" + echo + ",}");
    }
    if (mode_ == "wrongtype") {
        // Sends take turns: one accepted with members of the wrong types, one refused with a 2xx.
        if (method == "sendMessage" && sendTurn_++ % 2 == 0) {
            readable = true;  // Telegram took it; only the reply's members are of the wrong types
            return StandInResponse(
                200, R"({"ok":true,"result":{"message_id":"one-hundred","chat":"42","date":[],"extra":{"x":1}}})");
        }
        // A 2xx refusal whose description echoes the request path.
        return StandInResponse(200, json{{"ok", false}, {"error_code", 200}, {"description", echo}}.dump());
    }
    if (mode_ == "deep") {
        // The deep part where the service reads: a sent message's members, a press's message, an
        // error's description.
        readable = method == "sendMessage";
        if (method == "sendMessage")
            return StandInResponse(200, R"({"ok":true,"result":{"message_id":77,"chat":{"id":"42"},"entities":)" +
                                            deepJson(true) + "}}");
        if (method == "getUpdates")
            return StandInResponse(200, R"({"ok":true,"result":[{"update_id":1,"callback_query":{"id":"cb1",)"
                                        R"("data":"acknowledge:x","from":{"id":777},"message":{"message_id":101,)"
                                        R"("chat":{"id":"42"},"reply_markup":)" +
                                            deepJson(true) + "}}}]}");
        return StandInResponse(200, R"({"ok":false,"error_code":400,"description":)" + deepJson(true) + "}");
    }
    if (mode_ == "429") {
        StandInResponse response(429, json{{"ok", false},
                                           {"error_code", 429},
                                           {"description", "Too Many Requests: retry after " +
                                                               std::to_string(kRetryAfterSeconds)},
                                           {"parameters", {{"retry_after", kRetryAfterSeconds}}}}
                                          .dump());
        response.headers.emplace("Retry-After", std::to_string(kRetryAfterSeconds));
        return response;
    }
    if (mode_ == "redirect") return kelvo_test::redirectResponse(307, collector_.url(request.target));
    if (mode_ == "flood" && method == "getUpdates") {
        std::lock_guard<std::mutex> lock(mutex_);
        return StandInResponse(200, kelvo_test::BotApiStandIn::okBody(pressFlood(nextUpdate_, floodIncident_)));
    }
    readable = true;
    return std::nullopt;
}

std::optional<StandInResponse> Harness::relayAnswer(const RecordedRequest& request) {
    const bool upsert = request.path == "/api/v1/alerts/upsert";
    std::optional<StandInResponse> out;
    bool readable = true;
    if (hostile_ && isRelayMode(mode_)) {
        out = relayHostile(request, readable);
        if (out) {
            ++peerRequests_;
            if (upsert || request.path == "/api/v1/send") ++hostileSends_;
        }
    }
    if (upsert && readable) recordRelayDelivery(request.body);
    return out;
}

std::optional<StandInResponse> Harness::relayHostile(const RecordedRequest& request, bool& readable) {
    readable = false;
    if (mode_ == "relay-outage") return StandInResponse(503, R"({"error":"relay unavailable"})");
    if (mode_ == "relay-stall") {
        StandInResponse response(200, "{}");
        response.delayMs = kStallMs;
        return response;
    }
    if (mode_ == "relay-big500") {
        return kelvo_test::sharedBodyResponse(500, bigBody(R"({"error":"internal error at )" + request.target + " ", "\"}"));
    }
    if (mode_ == "relay-deep") {
        if (request.path == "/api/v1/alerts/actions/poll")
            return StandInResponse(200, R"({"next_cursor":"","actions":[{"id":"a1","action":"acknowledge",)"
                                        R"("external_incident_id":"x","payload":)" +
                                            deepJson(true) + "}]}");
        if (request.path == "/api/v1/commands/poll")
            return StandInResponse(200, R"({"commands":[{"id":"c1","command":"ping","args":)" + deepJson(true) + "}]}");
        readable = request.path == "/api/v1/alerts/upsert";  // the relay took the card
        if (readable)
            return StandInResponse(200, R"({"mode":"created","send_id":"s1","action_buttons":)" + deepJson(true) + "}");
        return StandInResponse(200, deepJson());
    }
    if (mode_ == "relay-wrongtype") {
        readable = request.path == "/api/v1/alerts/upsert";  // the relay took the card
        return StandInResponse(200, R"({"mode":42,"send_id":{"id":1},"action_buttons":"unexpected",)"
                                    R"("commands":{"id":"c1"},"actions":"none","next_cursor":7,"wallet_id":[]})");
    }
    if (mode_ == "relay-flood") {
        std::lock_guard<std::mutex> lock(mutex_);
        if (request.path == "/api/v1/alerts/actions/poll") {
            json actions = json::array();
            for (int i = 0; i < kFloodPresses; ++i) {
                actions.push_back({{"id", "act-" + std::to_string(nextUpdate_++)},
                                   {"action", "acknowledge"},
                                   {"send_id", "send_1"},
                                   {"external_alert_id", floodIncident_},
                                   {"external_incident_id", floodIncident_},
                                   {"telegram_user_id", "77"}});
            }
            return StandInResponse(200, json{{"actions", actions}, {"next_cursor", ""}}.dump());
        }
        if (request.path == "/api/v1/commands/poll") {
            json commands = json::array();
            for (int i = 0; i < kFloodCommands; ++i) {
                commands.push_back({{"id", "cmd-" + std::to_string(nextCommand_++)},
                                    {"command", "ping"},
                                    {"server_name", "hostile-1"},
                                    {"telegram_user_id", "77"}});
            }
            return StandInResponse(200, json{{"commands", commands}}.dump());
        }
    }
    readable = true;
    return std::nullopt;
}

// The card state a text shows.
std::string textState(const std::string& text) {
    if (text.find("RESOLVED") != std::string::npos) return "resolved";
    if (text.find("ACKNOWLEDGED") != std::string::npos) return "acknowledged";
    return "open";
}

void Harness::recordBotDelivery(const std::string& method, const std::string& body) {
    const json message = json::parse(body, nullptr, false);
    if (!message.is_object() || !message.contains("text") || !message["text"].is_string()) return;
    const std::string text = message["text"].get<std::string>();
    Delivery delivery;
    // The card names its incident ("Incident: inc_..."); where it does not, its site.
    const std::size_t id = text.find("inc_");
    if (id != std::string::npos) {
        delivery.key = text.substr(id, text.find_first_of(" \n<", id) - id);
    } else {
        for (const std::string& site : kSites)
            if (text.find(site) != std::string::npos) delivery.key = site;
    }
    // A card carries its buttons, edits an earlier card or, resolved and without buttons, still
    // names its incident; replies to presses do none of these.
    const bool card = method == "editMessageText" || message.contains("reply_markup") ||
                      text.find("🆔 Incident: ") != std::string::npos;
    if (!card) delivery.key.clear();
    delivery.state = textState(text);
    delivery.newMessage = method == "sendMessage";
    delivery.text = method + " " + text;
    std::lock_guard<std::mutex> lock(mutex_);
    deliveries_.push_back(delivery);
}

void Harness::recordRelayDelivery(const std::string& body) {
    const json upsert = json::parse(body, nullptr, false);
    if (!upsert.is_object()) return;
    const std::string status = upsert.value("status", "");
    Delivery delivery;
    delivery.key = upsert.value("external_incident_id", "");
    delivery.state = status == "resolved" ? "resolved" : status == "acknowledged" ? "acknowledged" : "open";
    delivery.text = status + " " + upsert.value("text", "");
    std::lock_guard<std::mutex> lock(mutex_);
    relayDeliveries_.push_back(delivery);
}

std::int64_t Harness::count(const std::string& sql) const {
    sqlite3* handle = nullptr;
    std::int64_t value = -1;
    if (sqlite3_open_v2(db_.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(handle, 5000);
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
            value = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
    }
    sqlite3_close(handle);
    return value;
}

// Rows of a query of two text columns.
std::vector<std::pair<std::string, std::string>> pairs(const std::string& db, const std::string& sql) {
    std::vector<std::pair<std::string, std::string>> rows;
    sqlite3* handle = nullptr;
    if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(handle, 5000);
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
            while (sqlite3_step(stmt) == SQLITE_ROW) {
                const auto text = [stmt](int column) {
                    const unsigned char* value = sqlite3_column_text(stmt, column);
                    return value == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(value));
                };
                rows.emplace_back(text(0), text(1));
            }
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(handle);
    return rows;
}

std::vector<std::pair<std::string, std::string>> Harness::incidents() const {
    return pairs(db_, "SELECT id, check_name FROM incidents WHERE check_type = 'http' ORDER BY first_seen_at, id");
}

std::string Harness::incidentOf(const std::string& site) const {
    std::string id;
    for (const auto& [incident, name] : incidents())
        if (name == site) id = incident;
    return id;
}

std::vector<double> Harness::alphaPassTimes() const {
    std::vector<double> times;
    for (const auto& [at, unused] :
         pairs(db_, "SELECT printf('%.3f', (julianday(created_at) - 2440587.5) * 86400.0), '' FROM check_results "
                    "WHERE check_type = 'http' AND check_name = 'alpha-site' ORDER BY id")) {
        times.push_back(std::atof(at.c_str()));
    }
    return times;
}

double epochNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct IncidentView {
    std::string site;
    std::string status;  // in the store
    std::string shown;   // the state of the last card delivered, "" when none was
    std::map<std::string, int> byState;  // Bot API cards delivered as new messages, by state
    int repeats = 0;                     // deliveries that doubled a card
};

std::int64_t fileSize(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    return error ? 0 : static_cast<std::int64_t>(size);
}

void Harness::sample() {
    while (sampling_) {
        const pid_t pid = pid_;
        if (pid > 0) {
            std::ifstream status("/proc/" + std::to_string(pid) + "/status");
            std::string line;
            while (std::getline(status, line)) {
                if (line.rfind("VmHWM:", 0) == 0) {
                    const std::int64_t kb = std::atoll(line.c_str() + 6);
                    if (kb > peakRssKb_) peakRssKb_ = kb;
                }
            }
        }
        const std::uint64_t bytes = static_cast<std::uint64_t>(fileSize(db_) + fileSize(db_ + "-wal"));
        if (bytes > peakDbBytes_) peakDbBytes_ = bytes;
        std::uint64_t written = 0;
        std::error_code error;
        for (const auto& entry : fs::recursive_directory_iterator(work_, error))
            if (entry.is_regular_file(error)) written += static_cast<std::uint64_t>(fileSize(entry.path()));
        if (written > kRunawayBytes && pid > 0 && !runaway_) {
            runaway_ = true;
            ::kill(pid, SIGKILL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

std::int64_t occurrences(const std::string& text, const std::string& needle) {
    std::int64_t found = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++found;
    return found;
}

std::int64_t Harness::tokenOccurrences() const {
    const std::string& token = bot_.token();
    std::int64_t found = 0;
    std::vector<fs::path> files = {db_, db_ + "-wal", fs::path(db_).parent_path() / "agent.log", work_ / "stdout.log",
                                   work_ / "stderr.log"};
    std::error_code error;
    if (fs::exists(work_ / "spool"))
        for (const auto& entry : fs::recursive_directory_iterator(work_ / "spool", error))
            if (entry.is_regular_file()) files.push_back(entry.path());
    for (const fs::path& file : files) found += occurrences(kelvo_test::readText(file.string()), token);
    for (const RecordedRequest& request : collector_.requests())
        found += occurrences(request.target, token) + occurrences(request.body, token);
    return found;
}

// The incidents with the cards delivered for them.
std::vector<IncidentView> viewIncidents(const std::vector<std::pair<std::string, std::string>>& ids,
                                        const std::string& db, const std::vector<Delivery>& bot,
                                        const std::vector<Delivery>& relay, bool onRelay) {
    std::map<std::string, std::string> statusOf;
    for (const auto& [id, status] : pairs(db, "SELECT id, status FROM incidents WHERE check_type = 'http'"))
        statusOf[id] = status;
    std::vector<IncidentView> views;
    // The latest incident of each site stands for it (a site whose incident reopened has two).
    std::map<std::string, std::string> latest;
    for (const auto& [id, site] : ids) latest[site] = id;
    for (const auto& [site, id] : latest) {
        IncidentView view;
        view.site = site;
        view.status = statusOf[id];
        if (onRelay) {
            // The relay edits the one card of an idempotency key: an upsert doubles a card only when
            // it repeats an earlier one word for word (the same row sent again).
            std::set<std::string> seen;
            for (const Delivery& delivery : relay) {
                if (delivery.key != id) continue;
                view.shown = delivery.state;
                if (!seen.insert(delivery.text).second) ++view.repeats;
            }
        } else {
            for (const Delivery& delivery : bot) {
                if (delivery.key != id && delivery.key != site) continue;
                view.shown = delivery.state;
                if (delivery.newMessage) ++view.byState[delivery.state];
            }
            for (const auto& [state, sent] : view.byState) view.repeats += std::max(0, sent - 1);
        }
        views.push_back(view);
    }
    return views;
}

bool storeShowsResolved(const std::string& status) { return status.find("resolved") != std::string::npos; }

bool Harness::recovered(std::int64_t passesAtHeal, std::string* why) const {
    if (static_cast<std::int64_t>(alphaPassTimes().size()) < passesAtHeal + 2) {
        *why = "fewer than two passes since the peer healed";
        return false;
    }
    if (count("SELECT count(*) FROM notification_queue WHERE status = 'pending'") != 0) {
        *why = "rows still pending";
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (const IncidentView& view : viewIncidents(incidents(), db_, deliveries_, relayDeliveries_, isRelayMode(mode_))) {
        if (view.shown.empty() || storeShowsResolved(view.status) != (view.shown == "resolved")) {
            *why = view.site + " not shown in its latest state";
            return false;
        }
    }
    return true;
}

int Harness::run() {
    fs::create_directories(work_ / "state");
    setUpPeers();
    writeConfig();
    std::thread sampler([this] { sample(); });

    const double startedAt = epochNow();
    const Clock::time_point start = Clock::now();
    auto child = std::make_unique<kelvo_test::BackgroundChild>(
        std::vector<std::string>{agent_, "--config", (work_ / "config.yaml").string(), "run"},
        kelvo_test::EnvChanges{{"KELVO_MONITORING_CONFIG", std::nullopt}, {"TMPDIR", work_.string()}}, "",
        work_.string());
    pid_ = child->pid();
    bool died = false;
    int diedStatus = 0;
    const auto alive = [&]() {
        if (died) return false;
        if (child->running()) return true;
        died = true;
        diedStatus = child->wait(0);
        return false;
    };
    const auto at = [&](double seconds) { return start + std::chrono::milliseconds(static_cast<int>(seconds * 1000)); };

    // The hostile phase, with the sites' failures on its timeline.
    bool gammaDown = false, gammaUp = false, betaDown = false;
    while (Clock::now() < at(hostileSeconds_) && alive()) {
        const Clock::time_point now = Clock::now();
        if (!gammaDown && now >= at(1)) {
            sites_.reply("/gamma-site", StandInResponse(503, "down", "text/plain"));
            gammaDown = true;
        }
        if (!betaDown && now >= at(hostileSeconds_ / 2.0)) {
            sites_.reply("/beta-site", StandInResponse(503, "down", "text/plain"));
            betaDown = true;
        }
        if (!gammaUp && now >= at(hostileSeconds_ - 3)) {
            sites_.reply("/gamma-site", StandInResponse(200, "ok", "text/plain"));
            gammaUp = true;
        }
        if (mode_ == "flood" || mode_ == "relay-flood") {
            const std::string id = incidentOf("alpha-site");
            std::lock_guard<std::mutex> lock(mutex_);
            if (!id.empty()) floodIncident_ = id;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!gammaUp) sites_.reply("/gamma-site", StandInResponse(200, "ok", "text/plain"));
    if (!betaDown) sites_.reply("/beta-site", StandInResponse(503, "down", "text/plain"));

    // The recovery.
    hostile_ = false;
    const std::int64_t passesAtHeal = static_cast<std::int64_t>(alphaPassTimes().size());
    const Clock::time_point healed = Clock::now();
    std::string notRecovered = "the service died";
    bool recoveredInTime = false;
    while (alive()) {
        if (recovered(passesAtHeal, &notRecovered)) {
            recoveredInTime = true;
            break;
        }
        if (Clock::now() >= healed + std::chrono::seconds(recoverySeconds_)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const double recoverySeconds = std::chrono::duration<double>(Clock::now() - healed).count();

    // The end, as systemd ends it.
    int stopStatus = -1;
    const double stoppedAt = epochNow();
    if (alive()) stopStatus = child->stop(30000);
    sampling_ = false;
    sampler.join();

    // The measures.
    std::vector<double> passes = alphaPassTimes();
    std::vector<double> points = {startedAt};
    points.insert(points.end(), passes.begin(), passes.end());
    points.push_back(died ? epochNow() : stoppedAt);
    double worstGap = 0;
    for (std::size_t i = 1; i < points.size(); ++i) worstGap = std::max(worstGap, points[i] - points[i - 1]);
    const double gapBound = 3.0 * kPaceSeconds + kRequestLimitSeconds;

    std::vector<IncidentView> views;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        views = viewIncidents(incidents(), db_, deliveries_, relayDeliveries_, isRelayMode(mode_));
    }
    int delivered = 0, stale = 0, duplicates = 0;
    std::vector<std::string> missing;
    for (const IncidentView& view : views) {
        if (view.shown.empty()) {
            missing.push_back(view.site);
        } else {
            ++delivered;
            if (storeShowsResolved(view.status) != (view.shown == "resolved")) ++stale;
        }
        duplicates += view.repeats;
    }
    const std::int64_t tokens = tokenOccurrences();
    const std::uint64_t peakDb = peakDbBytes_;

    std::vector<std::string> failures;
    if (runaway_) {
        failures.push_back("killed: its files passed " + std::to_string(kRunawayBytes >> 20) + " MB");
        died = false;
    }
    if (died) failures.push_back("died (status " + std::to_string(diedStatus) + ")");
    if (!died && !runaway_ && stopStatus != 0) failures.push_back("SIGTERM gave status " + std::to_string(stopStatus));
    if (worstGap > gapBound) failures.push_back("gap over " + std::to_string(static_cast<int>(gapBound)) + " s");
    if (peakDb > kCapBytes + kCapSlackBytes) failures.push_back("database over its cap + 5 MB");
    if (tokens > 0) failures.push_back("bot token shown");
    if (duplicates > 0) failures.push_back("card doubled");
    if (views.size() < 2) failures.push_back("only " + std::to_string(views.size()) + " incidents opened");
    for (const std::string& site : missing) failures.push_back(site + " card missing");
    if (stale > 0) failures.push_back("stale card state");
    if (!recoveredInTime && failures.empty()) failures.push_back("not recovered: " + notRecovered);
    if (mode_ == "429") {
        const std::int64_t allowed = 2 * (hostileSeconds_ / kRetryAfterSeconds + 1);
        if (hostileSends_ > allowed) failures.push_back("Retry-After ignored");
    }

    char gap[32], rss[32], dbMb[32];
    std::snprintf(gap, sizeof gap, "%.1f", worstGap);
    std::snprintf(rss, sizeof rss, "%.0f", static_cast<double>(peakRssKb_) / 1024.0);
    std::snprintf(dbMb, sizeof dbMb, "%.1f", static_cast<double>(peakDb) / 1048576.0);
    std::string verdict = failures.empty() ? "ok" : "FAIL:";
    for (std::size_t i = 0; i < failures.size(); ++i) verdict += (i == 0 ? " " : "; ") + failures[i];
    const std::vector<std::string> row = {
        mode_,
        std::to_string(passes.size()),
        gap,
        rss,
        dbMb,
        died ? "yes" : "no",
        std::to_string(delivered) + "/" + std::to_string(views.size()),
        std::to_string(stale),
        std::to_string(duplicates),
        std::to_string(tokens),
        std::to_string(peerRequests_.load()) + " (" + std::to_string(hostileSends_.load()) + " sends)",
        verdict,
    };
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) line += (i == 0 ? "" : "\t") + row[i];
    std::cout << line << std::endl;
    {
        // What the peers accepted, for a look after a failure.
        std::lock_guard<std::mutex> lock(mutex_);
        std::ofstream record(work_ / "deliveries.txt");
        for (const Delivery& delivery : deliveries_)
            record << (delivery.key.empty() ? "-" : delivery.key) << " " << delivery.state << " " << delivery.text << "\n";
        for (const Delivery& delivery : relayDeliveries_)
            record << delivery.key << " " << delivery.state << " upsert " << delivery.text << "\n";
    }
    {
        std::ofstream notes(work_ / "recovery.txt");
        notes << "recovered=" << (recoveredInTime ? "yes" : "no") << " after " << recoverySeconds << " s; "
              << notRecovered << "\n";
    }
    return failures.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    if (argc == 2 && std::string(argv[1]) == "--modes") {
        for (const std::string& mode : kModes) std::cout << mode << "\n";
        return 0;
    }
    if (argc == 2 && std::string(argv[1]) == "--header") {
        std::string line;
        for (std::size_t i = 0; i < kColumns.size(); ++i) line += (i == 0 ? "" : "\t") + kColumns[i];
        std::cout << line << "\n";
        return 0;
    }
    if (argc < 4 || std::find(kModes.begin(), kModes.end(), argv[2]) == kModes.end()) {
        std::cerr << "usage: hostile-peers-harness <agent program> <mode> <work dir> [hostile s] [recovery s]\n"
                     "       hostile-peers-harness --modes | --header\n";
        return 2;
    }
    const int hostileSeconds = argc > 4 ? std::atoi(argv[4]) : 10;
    const int recoverySeconds = argc > 5 ? std::atoi(argv[5]) : 15;
    try {
        Harness harness(argv[1], argv[2], argv[3], std::max(hostileSeconds, 6), std::max(recoverySeconds, 5));
        const int status = harness.run();
        std::cout.flush();
        harness.removeKeys();
        // The stand-ins may still hold stalled answers: leave without waiting for them.
        std::_Exit(status);
    } catch (const std::exception& error) {
        std::cerr << "hostile-peers-harness " << argv[2] << ": " << error.what() << "\n";
        return 2;
    }
}
