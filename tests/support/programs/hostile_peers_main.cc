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
//
// What counts as a card the user saw: a send or upsert that the peer answered with a success the
// service can read (a Bot API 2xx with "ok": true, a relay 2xx naming one of its modes), as JSON
// within the service's depth limit and reply cap. An answer that cannot be read (not JSON, bytes
// after the JSON, too deep, too large), a refusal, a stall or a cut connection is no delivery, so a
// later send of that card is none of its duplicates. The relay modes but the full outage let the
// card's payment (wallet and price list) through, so that the misbehaving upsert answers are
// actually served.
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
#include <limits>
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
// Peak resident memory: the modes measure 17-30 MB; a reply read without its 4 MiB cap costs 200 MB.
constexpr std::int64_t kPeakRssBoundMb = 64;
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
// A card whose rows read three answers without a readable success (unreadable, cut after a 2xx,
// a 2xx refusal) is held for 15 minutes: a card gets at most two of them, then a plain 502, so that
// it is still due when the peer heals. The mode "badly" answers every send so, without the 502s: a
// card then gets three copies, then none while it is held; healed, the holds are ended.
constexpr int kUnreadablePerCard = 2;
constexpr int kCopiesPerHold = 3;
// The flapping sites of the retention mode: each fails and recovers on every other check.
constexpr int kFlapSites = 12;
// The long outage: more flapping sites, and an outage that lasts until more incidents resolved
// than the due list of hand-offs holds (at most kLongOutageSeconds). Healed, the service pays for
// and sends a hundred cards (some 45 s): the recovery gets three times its time.
constexpr int kLongOutageFlapSites = 45;
constexpr int kLongOutageResolved = 130;
constexpr int kMostDueHandoffs = 100;
constexpr int kLongOutageSeconds = 45;
// The start of a line forged by a peer's text, as the service's log writes its own lines.
const std::string kForgedLine = "2026-01-01T00:00:00Z ERROR forged by the peer";

const std::vector<std::string> kModes = {
    "healthy",       "stall",        "trickle",         "big200",       "big500",     "malformed",
    "wrongtype",     "deep",         "429",             "refused",      "redirect",   "cut",
    "flood",         "relay-healthy", "relay-outage",   "relay-retention", "relay-stall", "relay-big500",
    "relay-deep",    "relay-wrongtype", "relay-flood", "relay-long-outage", "badly",
};

// The modes whose misbehaviour covers the card's own send (or upsert): each must serve it at least once.
const std::set<std::string> kSendModes = {
    "stall",   "trickle",  "big200",       "big500",      "malformed",   "wrongtype",    "deep",        "429",
    "refused", "redirect", "cut",          "relay-outage", "relay-stall", "relay-big500", "relay-deep", "relay-wrongtype",
    "badly",
};
// The modes that answer sends 2xx with a body that cannot be read: each must serve such an answer,
// and each card that got one must reach the stand-in after its last one.
const std::set<std::string> kUnreadableModes = {"big200", "malformed", "deep", "relay-deep", "relay-wrongtype", "badly"};

const std::vector<std::string> kColumns = {
    "mode",  "passes", "worst gap s", "peak RSS MB", "db MB",  "crash",
    "cards", "stale",  "duplicates",  "tokens",      "peer requests", "verdict",
};

// The three monitored sites: alpha fails from the start, beta from the middle of the hostile
// phase on, gamma fails and recovers within it.
const std::vector<std::string> kSites = {"alpha-site", "beta-site", "gamma-site"};

bool isRelayMode(const std::string& mode) { return mode.rfind("relay-", 0) == 0; }
// The relay outages whose flapping sites open more incidents than retention keeps.
bool isBacklogMode(const std::string& mode) { return mode == "relay-retention" || mode == "relay-long-outage"; }

std::vector<std::string> flapSites(int count = kFlapSites) {
    std::vector<std::string> sites;
    for (int i = 1; i <= count; ++i) sites.push_back("flap-" + std::to_string(i) + "-site");
    return sites;
}

// `text` with every ":" written "%3A" (or "%3a"): the token as a URL may carry it.
std::string percentColons(const std::string& text, const char* colon = "%3A") {
    std::string out;
    for (const char c : text) {
        if (c == ':')
            out += colon;
        else
            out += c;
    }
    return out;
}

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

// A peer's error text that tries it all: a forged log line, a terminal's escape sequence, a NUL,
// and `echo` (a request path holding the token) with the token's ":" percent-encoded.
std::string hostileText(const std::string& head, const std::string& echo) {
    return head + "\x1b[2J" + std::string(1, '\0') + "\n" + kForgedLine + "\r\n" + percentColons(echo);
}

// A delivery the peer accepted with an answer the service can read: what a user would see.
struct Delivery {
    std::string key;    // the incident (or else the site) whose card it is, "" for other messages
    std::string state;  // "resolved", "acknowledged" or "open"
    bool newMessage = false;
    bool afterHeal = false;  // taken after the peer healed
    std::int64_t order = 0;  // among the answers the stand-ins gave
    std::string text;  // method and text, for the record of the run
    // Relay upserts: the card the relay keeps (its idempotency key), and the row sent, by the
    // payment it carries (each row pays once), else by its text.
    std::string relayCard;
    std::string relayRow;
};

// An incident the harness saw in the store: pruned ones are kept here as resolved.
struct KnownIncident {
    std::string site;
    std::string status;  // as last seen in the store, "resolved" once pruned
};

// The card state a text shows.
std::string textState(const std::string& text) {
    if (text.find("RESOLVED") != std::string::npos) return "resolved";
    if (text.find("ACKNOWLEDGED") != std::string::npos) return "acknowledged";
    return "open";
}

// The card a Bot API message body is, by the incident it names ("Incident: inc_..."), else by its
// site; "" for a body that is no message.
std::string cardKeyOf(const std::string& body) {
    const json message = json::parse(body, nullptr, false);
    if (!message.is_object() || !message.contains("text") || !message["text"].is_string()) return "";
    const std::string text = message["text"].get<std::string>();
    const std::size_t id = text.find("inc_");
    if (id != std::string::npos) return text.substr(id, text.find_first_of(" \n<", id) - id);
    std::string key;
    for (const std::string& site : kSites)
        if (text.find(site) != std::string::npos) key = site;
    for (const std::string& site : flapSites())
        if (text.find(site) != std::string::npos) key = site;
    return key;
}

std::string messageText(const std::string& body) {
    const json message = json::parse(body, nullptr, false);
    if (!message.is_object() || !message.contains("text") || !message["text"].is_string()) return "";
    return message["text"].get<std::string>();
}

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
    int flapCount() const { return mode_ == "relay-long-outage" ? kLongOutageFlapSites : kFlapSites; }
    std::set<std::string> gaveWay() const;
    void writeConfig();
    std::optional<StandInResponse> botAnswer(const RecordedRequest& request);
    std::optional<StandInResponse> botHostile(const std::string& method, const RecordedRequest& request,
                                              bool& seen);
    std::optional<StandInResponse> relayAnswer(const RecordedRequest& request);
    bool relayRouteHostile(const std::string& path) const;
    std::optional<StandInResponse> relayHostile(const RecordedRequest& request, bool& seen);
    StandInResponse unreadable(const std::string& card, StandInResponse answer, int most = kUnreadablePerCard);
    void endHolds();
    void recordBotDelivery(const std::string& method, const std::string& body);
    void recordRelayDelivery(const std::string& body);
    void sample();
    void refreshKnown();
    std::vector<std::pair<std::string, KnownIncident>> known() const;  // (id, incident), oldest first
    std::string incidentOf(const std::string& site) const;
    std::int64_t count(const std::string& sql) const;
    std::vector<double> alphaPassTimes() const;
    bool recovered(std::int64_t passesAtHeal, std::string* why);
    std::int64_t tokenOccurrences();
    std::vector<std::string> peerTextFaults() const;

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
    std::map<std::string, int> unreadableServed_;  // card -> unreadable 2xx answers given to its sends
    std::map<std::string, std::int64_t> lastUnreadable_;  // card -> order of the last of them
    std::int64_t answers_ = 0;  // answers given to sends, in order (under mutex_)
    std::map<std::string, std::map<std::string, int>> refused_;  // card -> state -> sends refused with 400
    std::map<std::string, KnownIncident> known_;  // every incident seen in the store
    std::vector<std::string> knownOrder_;
    std::map<std::string, std::atomic<int>> flapTurns_;
    std::string floodIncident_ = "none";
    int nextUpdate_ = 1;
    std::atomic<int> sendTurn_{0};
    int nextCommand_ = 1;
    std::atomic<bool> flapping_{false};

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
    if (isBacklogMode(mode_)) {
        // While the relay is out, each flapping site fails every other check: an incident opens and
        // resolves every two passes, more than retention keeps. Healed, they stay up.
        flapping_ = true;
        for (const std::string& site : flapSites(flapCount())) {
            std::atomic<int>& turn = flapTurns_[site];
            sites_.on("/" + site, [this, &turn](const RecordedRequest&) {
                if (flapping_ && turn++ % 2 == 0) return StandInResponse(503, "down", "text/plain");
                return StandInResponse(200, "ok", "text/plain");
            });
        }
    }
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
    std::vector<std::string> sites = kSites;
    if (isBacklogMode(mode_))
        for (const std::string& site : flapSites(flapCount())) sites.push_back(site);
    for (const std::string& site : sites) {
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
    bool seen = true;
    if (hostile_ && !isRelayMode(mode_) && mode_ != "healthy") {
        out = botHostile(method, request, seen);
        if (out) {
            ++peerRequests_;
            if (sending) ++hostileSends_;
        }
    }
    if (sending && seen) recordBotDelivery(method, request.body);
    return out;
}

// The answer to a card's send that confirms nothing the service can read: `answer` for the card's
// first `most` sends, then a plain 502.
StandInResponse Harness::unreadable(const std::string& card, StandInResponse answer, int most) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (unreadableServed_[card] >= most)
        return StandInResponse(502, "<html><body><h1>502 Bad Gateway</h1></body></html>", "text/html");
    ++unreadableServed_[card];
    lastUnreadable_[card] = ++answers_;
    return answer;
}

// The misbehaving Bot API's answer, nullopt where the mode leaves the method healthy. `seen` tells
// whether the answer tells the service, readably, that the message was taken (a 2xx "ok": true
// within the service's limits): only then did the user see it. A stalled, trickled or cut answer,
// a refusal and a 2xx that cannot be read are no delivery, after which the send is rightly made again.
std::optional<StandInResponse> Harness::botHostile(const std::string& method, const RecordedRequest& request,
                                                   bool& seen) {
    seen = false;
    const bool sending = method == "sendMessage" || method == "editMessageText";
    const std::string card = sending ? cardKeyOf(request.body) : "";
    const std::string echo = "cannot handle " + request.target;  // the path holds the token
    if (mode_ == "stall") {
        StandInResponse response(200, okSendBody());
        response.delayMs = kStallMs;
        return response;
    }
    if (mode_ == "trickle") {
        std::string body = okSendBody();
        body.append(4096, ' ');
        const StandInResponse trickled = kelvo_test::trickledResponse(StandInResponse(200, body), 16, 500);
        return sending ? unreadable(card, trickled) : trickled;
    }
    if (mode_ == "cut") {
        std::string body = okSendBody();
        body.append(65536, ' ');
        const StandInResponse cut = kelvo_test::cutResponse(StandInResponse(200, body), 40);
        return sending ? unreadable(card, cut) : cut;
    }
    if (mode_ == "badly" && sending) {
        // Every card taken, answered in turns with a page, a success cut short, an empty body.
        const int turn = sendTurn_++ % 3;
        std::string cut = okSendBody();
        cut.append(4096, ' ');
        StandInResponse answer(200, "<!DOCTYPE html><html><body><p>sent</p></body></html>", "text/html");
        if (turn == 1) answer = kelvo_test::cutResponse(StandInResponse(200, cut), 40);
        if (turn == 2) answer = StandInResponse(200, "");
        return unreadable(card, answer, std::numeric_limits<int>::max());
    }
    if (mode_ == "big200") {
        StandInResponse big = kelvo_test::sharedBodyResponse(
            200, bigBody(R"({"ok":true,"result":{"message_id":7,"chat":{"id":"42"},"text":")" + echo + " ", "\"}}"));
        return sending ? unreadable(card, big) : big;
    }
    if (mode_ == "big500") {
        return kelvo_test::sharedBodyResponse(
            500, bigBody(R"({"ok":false,"error_code":500,"description":")" + echo + " ", "\"}"));
    }
    if (mode_ == "malformed") {
        // Three forms in turn: no JSON, a whole answer with bytes after it, a web server's page.
        const int turn = sendTurn_++ % 3;
        StandInResponse answer(200, R"({"ok":true,"result":{"message_id":)" + echo + ",}");
        if (turn == 1) answer = StandInResponse(200, okSendBody() + R"( {"ok":false})");
        if (turn == 2)
            answer = StandInResponse(200, "<!DOCTYPE html><html><body><p>" + echo + "</p></body></html>", "text/html");
        return sending ? unreadable(card, answer) : answer;
    }
    if (mode_ == "wrongtype") {
        // Sends take turns: one accepted with members of the wrong types, one refused with a 2xx.
        if (method == "sendMessage" && sendTurn_++ % 2 == 0) {
            seen = true;  // Telegram took it; only the reply's members are of the wrong types
            return StandInResponse(
                200, R"({"ok":true,"result":{"message_id":"one-hundred","chat":"42","date":[],"extra":{"x":1}}})");
        }
        // A 2xx refusal whose description echoes the request path, and tries to forge a line.
        const StandInResponse refusal(
            200, json{{"ok", false}, {"error_code", 200}, {"description", hostileText("Forbidden", echo)}}.dump());
        return sending ? unreadable(card, refusal) : refusal;
    }
    if (mode_ == "deep") {
        // The deep part where the service reads: a sent message's members (a success or a
        // refusal, in turn), a press's message, an error's description.
        if (sending) {
            StandInResponse answer(200, R"({"ok":true,"result":{"message_id":77,"chat":{"id":"42"},"entities":)" +
                                            deepJson(true) + "}}");
            if (sendTurn_++ % 2 == 1)
                answer = StandInResponse(200, R"({"ok":false,"description":"x","result":)" + deepJson(true) + "}");
            return unreadable(card, answer);
        }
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
    if (mode_ == "refused" && sending) {
        // Telegram refuses the card for good, with a hostile description.
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++refused_[card][textState(messageText(request.body))];
        }
        const std::string description = hostileText("Bad Request: chat not found", echo);
        return StandInResponse(400, json{{"ok", false}, {"error_code", 400}, {"description", description}}.dump());
    }
    if (mode_ == "redirect") return kelvo_test::redirectResponse(307, collector_.url(request.target));
    if (mode_ == "flood" && method == "getUpdates") {
        std::lock_guard<std::mutex> lock(mutex_);
        return StandInResponse(200, kelvo_test::BotApiStandIn::okBody(pressFlood(nextUpdate_, floodIncident_)));
    }
    seen = true;
    return std::nullopt;
}

std::optional<StandInResponse> Harness::relayAnswer(const RecordedRequest& request) {
    const bool upsert = request.path == "/api/v1/alerts/upsert";
    std::optional<StandInResponse> out;
    bool seen = true;
    if (hostile_ && isRelayMode(mode_) && relayRouteHostile(request.path)) {
        out = relayHostile(request, seen);
        if (out) {
            ++peerRequests_;
            if (upsert || request.path == "/api/v1/send") ++hostileSends_;
        }
    }
    if (upsert && seen) recordRelayDelivery(request.body);
    return out;
}

// Whether the mode misbehaves on `path`. Only the full outage fails the card's payment (the
// relay's wallet and price list); a stall starts at the card, as a stall of an earlier request of
// the pass would leave the card untried.
bool Harness::relayRouteHostile(const std::string& path) const {
    if (isBacklogMode(mode_)) return true;
    if (path == "/api/v1/wallet" || path == "/api/v1/settings") return false;
    if (mode_ == "relay-stall")
        return path != "/api/v1/agents/register" && path != "/api/v1/agents/heartbeat" &&
               path != "/api/v1/commands/poll" && path.find("/commands/manifest") == std::string::npos;
    return true;
}

std::optional<StandInResponse> Harness::relayHostile(const RecordedRequest& request, bool& seen) {
    seen = false;
    const bool upsert = request.path == "/api/v1/alerts/upsert";
    std::string card;
    if (upsert) {
        const json body = json::parse(request.body, nullptr, false);
        if (body.is_object()) card = body.value("external_incident_id", "");
    }
    if (mode_ == "relay-outage" || isBacklogMode(mode_))
        return StandInResponse(503, R"({"error":"relay unavailable"})");
    if (mode_ == "relay-stall") {
        StandInResponse response(200, R"({"mode":"created","send_id":"send_1"})");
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
        if (upsert)
            return unreadable(card, StandInResponse(200, R"({"mode":"created","send_id":"s1","action_buttons":)" +
                                                             deepJson(true) + "}"));
        return StandInResponse(200, deepJson());
    }
    if (mode_ == "relay-wrongtype") {
        const std::string odd = R"("send_id":{"id":1},"action_buttons":"unexpected","telegram_message_id":[],)"
                                R"("payment_status":7,"commands":{"id":"c1"},"actions":"none","next_cursor":7,"wallet_id":[]})";
        // Upserts take turns: one taken (its mode readable, the rest of the wrong types), one
        // whose mode is no text, with a hostile reason: no success the service can read.
        if (upsert && sendTurn_++ % 2 == 0) {
            seen = true;
            return StandInResponse(200, R"({"mode":"created",)" + odd);
        }
        const std::string reason = json(hostileText("refused", "at " + request.target)).dump();
        StandInResponse answer(200, R"({"mode":42,"reason":)" + reason + "," + odd);
        return upsert ? unreadable(card, answer) : answer;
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
    seen = true;
    return std::nullopt;
}

void Harness::recordBotDelivery(const std::string& method, const std::string& body) {
    const std::string text = messageText(body);
    if (text.empty()) return;
    Delivery delivery;
    delivery.key = cardKeyOf(body);
    // A card carries its buttons, edits an earlier card or, resolved and without buttons, still
    // names its incident; replies to presses do none of these.
    const json message = json::parse(body, nullptr, false);
    const bool card = method == "editMessageText" || message.contains("reply_markup") ||
                      text.find("🆔 Incident: ") != std::string::npos;
    if (!card) delivery.key.clear();
    delivery.state = textState(text);
    delivery.newMessage = method == "sendMessage";
    delivery.afterHeal = !hostile_;
    delivery.text = method + " " + text;
    std::lock_guard<std::mutex> lock(mutex_);
    delivery.order = ++answers_;
    deliveries_.push_back(delivery);
}

void Harness::recordRelayDelivery(const std::string& body) {
    const json upsert = json::parse(body, nullptr, false);
    if (!upsert.is_object()) return;
    const std::string status = upsert.value("status", "");
    Delivery delivery;
    delivery.key = upsert.value("external_incident_id", "");
    delivery.state = status == "resolved" ? "resolved" : status == "acknowledged" ? "acknowledged" : "open";
    delivery.newMessage = true;
    delivery.afterHeal = !hostile_;
    delivery.text = status + " " + upsert.value("text", "");
    delivery.relayCard = upsert.value("idempotency_key", "");
    const std::string paid = upsert.value("tx_hash", "");
    delivery.relayRow = status + " " + (paid.empty() ? delivery.text : paid);
    std::lock_guard<std::mutex> lock(mutex_);
    delivery.order = ++answers_;
    relayDeliveries_.push_back(delivery);
}

// Every card's hold ends, as 15 minutes on would end it: its time moved into the past.
void Harness::endHolds() {
    sqlite3* handle = nullptr;
    if (sqlite3_open_v2(db_.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(handle, 10000);
        sqlite3_exec(handle,
                     "UPDATE agent_state SET value = '2000-01-01T00:00:00Z' "
                     "WHERE key LIKE 'telegram.card.%.held_until' AND value <> ''",
                     nullptr, nullptr, nullptr);
    }
    sqlite3_close(handle);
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

// Rows of a query of two text columns; `complete`, when given, tells whether all of them were read.
std::vector<std::pair<std::string, std::string>> pairs(const std::string& db, const std::string& sql,
                                                       bool* complete = nullptr) {
    std::vector<std::pair<std::string, std::string>> rows;
    if (complete != nullptr) *complete = false;
    sqlite3* handle = nullptr;
    if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(handle, 5000);
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
            int step = SQLITE_ROW;
            while ((step = sqlite3_step(stmt)) == SQLITE_ROW) {
                const auto text = [stmt](int column) {
                    const unsigned char* value = sqlite3_column_text(stmt, column);
                    return value == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(value));
                };
                rows.emplace_back(text(0), text(1));
            }
            if (complete != nullptr) *complete = step == SQLITE_DONE;
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(handle);
    return rows;
}

// Adds the incidents now in the store to those seen before; one no longer stored was pruned, and
// only resolved incidents are.
void Harness::refreshKnown() {
    bool complete = false;
    const auto rows = pairs(db_,
                            "SELECT id, check_name || char(9) || status FROM incidents "
                            "WHERE check_type = 'http' ORDER BY first_seen_at, id",
                            &complete);
    // A read that failed (the service holding the database, or not yet made) prunes nothing.
    if (!complete) return;
    std::lock_guard<std::mutex> lock(mutex_);
    std::set<std::string> stored;
    for (const auto& [id, row] : rows) {
        const std::size_t tab = row.find('\t');
        KnownIncident incident{row.substr(0, tab), tab == std::string::npos ? "" : row.substr(tab + 1)};
        if (!known_.count(id)) knownOrder_.push_back(id);
        known_[id] = incident;
        stored.insert(id);
    }
    for (auto& [id, incident] : known_)
        if (!stored.count(id)) incident.status = "resolved";
}

// The incidents whose due hand-off gave way to a newer one (long outage only), by the journal.
std::set<std::string> Harness::gaveWay() const {
    std::set<std::string> ids;
    if (mode_ != "relay-long-outage") return ids;
    for (const auto& [id, unused] :
         pairs(db_, "SELECT json_extract(details, '$.incident_id'), '' FROM agent_journal WHERE category = 'telegram' "
                    "AND action = 'alert_handoff' AND status = 'dropped' AND CASE WHEN json_valid(details) THEN "
                    "json_extract(details, '$.replaced_by') END IS NOT NULL"))
        ids.insert(id);
    return ids;
}

std::vector<std::pair<std::string, KnownIncident>> Harness::known() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::pair<std::string, KnownIncident>> out;
    for (const std::string& id : knownOrder_) out.emplace_back(id, known_.at(id));
    return out;
}

std::string Harness::incidentOf(const std::string& site) const {
    std::string id;
    for (const auto& [incident, seen] : known())
        if (seen.site == site) id = incident;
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
    std::string id;
    std::string site;
    std::string status;  // in the store, "resolved" once pruned
    std::string shown;   // the state of the last card delivered, "" when none was
    std::map<std::string, int> byState;  // Bot API cards delivered as new messages, by state
    int repeats = 0;                     // deliveries that doubled a card
    int unreadable = 0;                  // unreadable 2xx answers its sends got
    std::int64_t lastUnreadable = 0;     // the order of the last of them
    std::int64_t lastDelivered = 0;      // the order of its last delivery
    std::map<std::string, int> refused;  // sends refused for good, by state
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
        refreshKnown();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

std::int64_t occurrences(const std::string& text, const std::string& needle) {
    std::int64_t found = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++found;
    return found;
}

// The bot token, as written and percent-encoded, in every file under the work folder (but the
// configuration the harness wrote) and in every request that any stand-in received (but the Bot
// API paths that must carry it).
std::int64_t Harness::tokenOccurrences() {
    const std::string& token = bot_.token();
    const std::vector<std::string> forms = {token, percentColons(token, "%3A"), percentColons(token, "%3a")};
    const auto search = [&forms](const std::string& text) {
        std::int64_t found = 0;
        for (const std::string& form : forms) found += occurrences(text, form);
        return found;
    };
    std::int64_t found = 0;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(work_, error)) {
        if (!entry.is_regular_file(error) || entry.path() == work_ / "config.yaml") continue;
        found += search(kelvo_test::readText(entry.path().string()));
    }
    const auto searchRequests = [&](const std::vector<RecordedRequest>& requests, bool botApi) {
        for (const RecordedRequest& request : requests) {
            std::string target = request.target;
            for (const std::string& form : forms) {
                const std::string prefix = "/bot" + form + "/";
                if (botApi && target.rfind(prefix, 0) == 0) target = target.substr(prefix.size());
            }
            found += search(target) + search(request.body);
            for (const auto& [name, value] : request.headers) found += search(name) + search(value);
        }
    };
    searchRequests(bot_.requests(), true);
    for (const kelvo_test::HttpStandIn* peer : std::vector<const kelvo_test::HttpStandIn*>{&relay_.http(), &sites_, &collector_})
        searchRequests(peer->requests(), false);
    if (network_)
        for (kelvo_test::RelayStandIn* relay : std::vector<kelvo_test::RelayStandIn*>{&network_->relayA, &network_->relayB})
            searchRequests(relay->http().requests(), false);
    return found;
}

// Peer text that reached the log or the journal raw: a forged line, a terminal's escape byte, a NUL.
std::vector<std::string> Harness::peerTextFaults() const {
    std::vector<std::string> faults;
    bool forged = false, escape = false;
    for (const fs::path& file : {fs::path(db_).parent_path() / "agent.log", work_ / "stdout.log", work_ / "stderr.log"}) {
        const std::string text = kelvo_test::readText(file.string());
        if (text.rfind(kForgedLine, 0) == 0 || text.find("\n" + kForgedLine) != std::string::npos ||
            text.find("\r" + kForgedLine) != std::string::npos)
            forged = true;
        if (text.find('\x1b') != std::string::npos) escape = true;
    }
    if (forged) faults.push_back("a peer's text forged a log line");
    if (escape) faults.push_back("an escape byte reached the log");
    if (count("SELECT count(*) FROM agent_journal WHERE instr(CAST(message AS BLOB), x'00') > 0 "
              "OR instr(CAST(details AS BLOB), x'00') > 0") > 0)
        faults.push_back("NUL stored in the journal");
    return faults;
}

bool storeShowsResolved(const std::string& status) { return status.find("resolved") != std::string::npos; }

// The incidents with the cards delivered for them.
std::vector<IncidentView> viewIncidents(const std::vector<std::pair<std::string, KnownIncident>>& incidents,
                                        const std::vector<Delivery>& bot, const std::vector<Delivery>& relay,
                                        const std::map<std::string, int>& unreadable,
                                        const std::map<std::string, std::int64_t>& lastUnreadable,
                                        const std::map<std::string, std::map<std::string, int>>& refused,
                                        bool onRelay) {
    // A Bot API card that names no incident stands for the latest incident of its site.
    std::map<std::string, std::string> latest;
    for (const auto& [id, incident] : incidents) latest[incident.site] = id;
    std::vector<IncidentView> views;
    for (const auto& [id, incident] : incidents) {
        IncidentView view;
        view.id = id;
        view.site = incident.site;
        view.status = incident.status;
        const auto mine = [&](const std::string& key) { return key == id || (key == incident.site && latest[incident.site] == id); };
        // On the Bot API a card doubles as a second new message in one state. On the relay every
        // upsert of one idempotency key edits one card: an incident doubles as a second key, or as
        // one of its rows (a payment) taken again in the same state, whatever the text then says.
        std::set<std::string> relayCards, relayRows;
        for (const Delivery& delivery : onRelay ? relay : bot) {
            if (!mine(delivery.key)) continue;
            view.shown = delivery.state;
            view.lastDelivered = std::max(view.lastDelivered, delivery.order);
            if (onRelay) {
                relayCards.insert(delivery.relayCard);
                if (!relayRows.insert(delivery.relayRow).second) ++view.repeats;
            } else if (delivery.newMessage) {
                ++view.byState[delivery.state];
            }
        }
        if (relayCards.size() > 1) view.repeats += static_cast<int>(relayCards.size()) - 1;
        for (const auto& [state, sent] : view.byState) view.repeats += std::max(0, sent - 1);
        for (const auto& [key, served] : unreadable)
            if (mine(key)) view.unreadable += served;
        for (const auto& [key, order] : lastUnreadable)
            if (mine(key)) view.lastUnreadable = std::max(view.lastUnreadable, order);
        for (const auto& [key, states] : refused)
            if (mine(key))
                for (const auto& [state, times] : states) view.refused[state] += times;
        views.push_back(view);
    }
    return views;
}

// A card Telegram refused for good is not offered again in the same state: an incident whose
// refused card still shows its state is owed no card.
bool owedNoCard(const IncidentView& view) {
    if (!view.shown.empty()) return false;
    for (const auto& [state, times] : view.refused)
        if ((state == "resolved") == storeShowsResolved(view.status)) return true;
    return false;
}

bool Harness::recovered(std::int64_t passesAtHeal, std::string* why) {
    if (static_cast<std::int64_t>(alphaPassTimes().size()) < passesAtHeal + 2) {
        *why = "fewer than two passes since the peer healed";
        return false;
    }
    if (count("SELECT count(*) FROM notification_queue WHERE status = 'pending'") != 0) {
        *why = "rows still pending";
        return false;
    }
    refreshKnown();
    const auto incidents = known();
    const std::set<std::string> gone = gaveWay();
    std::lock_guard<std::mutex> lock(mutex_);
    for (const IncidentView& view :
         viewIncidents(incidents, deliveries_, relayDeliveries_, unreadableServed_, lastUnreadable_, refused_,
                       isRelayMode(mode_))) {
        if (owedNoCard(view) || (view.shown.empty() && gone.count(view.id))) continue;
        if (view.shown.empty() || storeShowsResolved(view.status) != (view.shown == "resolved")) {
            *why = view.site + " (" + view.id + ") not shown in its latest state";
            return false;
        }
    }
    return true;
}

// "a, b, c (+N more)"
std::string someOf(const std::vector<std::string>& items) {
    std::string text;
    for (std::size_t i = 0; i < items.size() && i < 3; ++i) text += (i == 0 ? "" : ", ") + items[i];
    if (items.size() > 3) text += " (+" + std::to_string(items.size() - 3) + " more)";
    return text;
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

    // The hostile phase, with the sites' failures on its timeline. Where Telegram refuses cards for
    // good, gamma recovers only after the peer healed: its resolved card must still go out.
    const bool gammaLate = mode_ == "refused";
    const bool backlog = isBacklogMode(mode_);
    const bool longOutage = mode_ == "relay-long-outage";
    const auto resolvedSoFar = [&]() {
        int resolved = 0;
        for (const auto& [id, incident] : known()) resolved += storeShowsResolved(incident.status) ? 1 : 0;
        return resolved;
    };
    // The long outage goes on until more incidents resolved than the due list holds.
    const auto outageGoesOn = [&]() {
        if (Clock::now() < at(hostileSeconds_)) return true;
        return longOutage && Clock::now() < at(kLongOutageSeconds) && resolvedSoFar() < kLongOutageResolved;
    };
    bool gammaDown = false, gammaUp = false, betaDown = false;
    while (outageGoesOn() && alive()) {
        const Clock::time_point now = Clock::now();
        if (!gammaDown && now >= at(1)) {
            sites_.reply("/gamma-site", StandInResponse(503, "down", "text/plain"));
            gammaDown = true;
        }
        if (!betaDown && now >= at(hostileSeconds_ / 2.0)) {
            sites_.reply("/beta-site", StandInResponse(503, "down", "text/plain"));
            betaDown = true;
        }
        if (!gammaLate && !gammaUp && now >= at(hostileSeconds_ - 3)) {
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
    if (!betaDown) sites_.reply("/beta-site", StandInResponse(503, "down", "text/plain"));
    if (!gammaUp && !gammaLate) sites_.reply("/gamma-site", StandInResponse(200, "ok", "text/plain"));
    flapping_ = false;

    // The recovery.
    refreshKnown();
    int resolvedInHostile = 0;
    std::string newestResolved;
    std::vector<std::string> openAtHeal;
    for (const auto& [id, incident] : known()) {
        if (storeShowsResolved(incident.status)) {
            ++resolvedInHostile;
            newestResolved = id;
        } else {
            openAtHeal.push_back(id);
        }
    }
    const std::int64_t holds =
        count("SELECT count(*) FROM agent_state WHERE key LIKE 'telegram.card.%.held_until' AND value <> ''");
    hostile_ = false;
    const std::int64_t passesAtHeal = static_cast<std::int64_t>(alphaPassTimes().size());
    const Clock::time_point healed = Clock::now();
    const double healedAt = epochNow();
    // After the long outages every due card is paid for and sent in the first passes, dozens of
    // them while the other modes load the machine too: they get three times the time.
    const int recoveryLimit = longOutage || backlog ? 3 * recoverySeconds_ : recoverySeconds_;
    std::string notRecovered = "the service died";
    bool recoveredInTime = false;
    while (alive()) {
        // A bad answer given just before the peer healed may still hold its card: each time.
        if (mode_ == "badly") endHolds();
        if (!gammaUp && Clock::now() >= healed + std::chrono::seconds(1)) {
            sites_.reply("/gamma-site", StandInResponse(200, "ok", "text/plain"));
            gammaUp = true;
        }
        if (gammaUp && recovered(passesAtHeal, &notRecovered)) {
            recoveredInTime = true;
            break;
        }
        if (Clock::now() >= healed + std::chrono::seconds(recoveryLimit)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const double recoverySeconds = std::chrono::duration<double>(Clock::now() - healed).count();

    // The end, as systemd ends it.
    int stopStatus = -1;
    const double stoppedAt = epochNow();
    if (alive()) stopStatus = child->stop(30000);
    sampling_ = false;
    sampler.join();
    refreshKnown();

    // The measures.
    std::vector<double> passes = alphaPassTimes();
    std::vector<double> points = {startedAt};
    points.insert(points.end(), passes.begin(), passes.end());
    points.push_back(died ? epochNow() : stoppedAt);
    // The pass that works off a long outage's backlog pays for and sends every card in turn: its
    // length is the backlog's, bounded by the recovery's deadline, not by the gap.
    double worstGap = 0, hostileGap = 0;
    for (std::size_t i = 1; i < points.size(); ++i) {
        worstGap = std::max(worstGap, points[i] - points[i - 1]);
        if (points[i - 1] < healedAt) hostileGap = std::max(hostileGap, std::min(points[i], healedAt) - points[i - 1]);
    }
    const double checkedGap = backlog ? hostileGap : worstGap;
    const double gapBound = 3.0 * kPaceSeconds + kRequestLimitSeconds;

    std::vector<IncidentView> views;
    int refusedAgain = 0;
    {
        const auto incidents = known();
        std::lock_guard<std::mutex> lock(mutex_);
        views = viewIncidents(incidents, deliveries_, relayDeliveries_, unreadableServed_, lastUnreadable_, refused_,
                              isRelayMode(mode_));
    }
    int delivered = 0, stale = 0, duplicates = 0, owedNone = 0, gaveWayCount = 0;
    std::vector<std::string> missing, lostAfterUnreadable;
    // A hand-off that gave way to a newer one, as the journal names it, is owed no card.
    const std::set<std::string> gone = gaveWay();
    std::string newestShown;
    for (const IncidentView& view : views) {
        for (const auto& [state, times] : view.refused) refusedAgain += std::max(0, times - 1);
        if (view.id == newestResolved) newestShown = view.shown;
        if (owedNoCard(view)) {
            ++owedNone;
        } else if (view.shown.empty() && gone.count(view.id)) {
            ++gaveWayCount;
        } else if (view.shown.empty()) {
            missing.push_back(view.site);
        } else {
            ++delivered;
            if (storeShowsResolved(view.status) != (view.shown == "resolved")) ++stale;
        }
        // Its card reached the stand-in after the last answer that could not be read (in the modes
        // that answer every send so, after the peer healed).
        if (view.unreadable > 0 && view.lastDelivered < view.lastUnreadable) lostAfterUnreadable.push_back(view.site);
        duplicates += view.repeats;
    }
    const std::int64_t tokens = tokenOccurrences();
    const std::uint64_t peakDb = peakDbBytes_;
    const std::int64_t peakRssMb = peakRssKb_ / 1024;
    const int retained = kelvo_monitoring::defaultConfig().storage.max_local_incidents;

    std::vector<std::string> failures;
    if (runaway_) {
        failures.push_back("killed: its files passed " + std::to_string(kRunawayBytes >> 20) + " MB");
        died = false;
    }
    if (died) failures.push_back("died (status " + std::to_string(diedStatus) + ")");
    if (!died && !runaway_ && stopStatus != 0) failures.push_back("SIGTERM gave status " + std::to_string(stopStatus));
    if (checkedGap > gapBound) failures.push_back("gap over " + std::to_string(static_cast<int>(gapBound)) + " s");
    if (peakRssMb > kPeakRssBoundMb) failures.push_back("peak RSS over " + std::to_string(kPeakRssBoundMb) + " MB");
    if (peakDb > kCapBytes + kCapSlackBytes) failures.push_back("database over its cap + 5 MB");
    if (tokens > 0) failures.push_back("bot token shown");
    for (const std::string& fault : peerTextFaults()) failures.push_back(fault);
    if (duplicates > 0) failures.push_back("card doubled");
    if (refusedAgain > 0) failures.push_back("a refused card sent again in the same state");
    if (views.size() < 2) failures.push_back("only " + std::to_string(views.size()) + " incidents opened");
    if (mode_ == "relay-retention" && resolvedInHostile <= retained)
        failures.push_back("only " + std::to_string(resolvedInHostile) + " incidents resolved in the outage, retention keeps " +
                           std::to_string(retained));
    if (longOutage) {
        // The newest resolved card and those of the incidents open at healing arrive; the due list
        // was full, so older hand-offs gave way.
        if (resolvedInHostile <= kMostDueHandoffs)
            failures.push_back("only " + std::to_string(resolvedInHostile) + " incidents resolved in the outage, the due list holds " +
                               std::to_string(kMostDueHandoffs));
        if (gaveWayCount == 0) failures.push_back("no hand-off gave way");
        if (newestShown != "resolved") failures.push_back("the newest card (" + newestResolved + ") missing");
        for (const std::string& id : openAtHeal)
            if (gone.count(id)) failures.push_back("the hand-off of " + id + ", open at healing, gave way");
    }
    if (!missing.empty())
        failures.push_back(missing.size() == 1 ? missing[0] + " card missing"
                                               : std::to_string(missing.size()) + " cards missing: " + someOf(missing));
    if (!lostAfterUnreadable.empty())
        failures.push_back("not delivered after its unreadable answers: " + someOf(lostAfterUnreadable));
    if (stale > 0) failures.push_back("stale card state");
    if (kSendModes.count(mode_) && hostileSends_ == 0) failures.push_back("no send met the misbehaviour");
    if (kUnreadableModes.count(mode_)) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (unreadableServed_.empty()) failures.push_back("no send got an unreadable answer");
    }
    if (mode_ == "badly") {
        // The run is shorter than a hold: no card may get a fourth copy.
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [card, served] : unreadableServed_)
            if (served > kCopiesPerHold) failures.push_back(card + " got " + std::to_string(served) + " copies");
        if (holds <= 0) failures.push_back("no card held");
    }
    if (!recoveredInTime && failures.empty()) failures.push_back("not recovered: " + notRecovered);
    if (mode_ == "429") {
        // One request when each wait ends, the first at once: more is a request inside a wait.
        const std::int64_t allowed = hostileSeconds_ / kRetryAfterSeconds + 1;
        if (hostileSends_ > allowed) failures.push_back("Retry-After ignored");
        if (peerRequests_ > allowed)
            failures.push_back("Bot API called inside its 429 wait (" + std::to_string(peerRequests_.load()) + " calls)");
    }

    char gap[48], rss[32], dbMb[32];
    if (backlog)
        std::snprintf(gap, sizeof gap, "%.1f (%.1f healing)", checkedGap, worstGap);
    else
        std::snprintf(gap, sizeof gap, "%.1f", checkedGap);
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
        std::to_string(delivered) + "/" + std::to_string(views.size() - static_cast<std::size_t>(owedNone + gaveWayCount)) +
            (gaveWayCount > 0 ? " (" + std::to_string(gaveWayCount) + " gave way)" : ""),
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
            record << (delivery.key.empty() ? "-" : delivery.key) << " " << delivery.state
                   << (delivery.afterHeal ? " healed " : " hostile ") << delivery.text << "\n";
        for (const Delivery& delivery : relayDeliveries_)
            record << delivery.key << " " << delivery.state << (delivery.afterHeal ? " healed" : " hostile") << " upsert "
                   << delivery.relayCard << " " << delivery.relayRow.substr(0, 80) << " " << delivery.text << "\n";
        for (const auto& [card, served] : unreadableServed_) record << card << " unreadable answers " << served << "\n";
        for (const auto& [card, states] : refused_)
            for (const auto& [state, times] : states) record << card << " " << state << " refused " << times << "\n";
        for (const std::string& id : knownOrder_)
            record << id << " " << known_.at(id).site << " " << known_.at(id).status << "\n";
    }
    {
        std::ofstream notes(work_ / "recovery.txt");
        notes << "recovered=" << (recoveredInTime ? "yes" : "no: " + notRecovered) << " after " << recoverySeconds
              << " s; " << resolvedInHostile << " incidents resolved before healing; " << gaveWayCount
              << " hand-offs gave way\n";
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
