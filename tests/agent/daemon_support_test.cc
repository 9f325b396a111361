#include "agent/daemon_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sdk/codec.h"
#include "sdk/discovery_http.h"
#include "support/relay_stand_in.h"
#include "support/service_key_files.h"
#include "support/temp_dir.h"

namespace kelvo_monitoring {
namespace {

TEST(RemoveStaleEventFiles, OnlyOwnOldEventFilesGo) {
    kelvo_test::TempDir dir;
    const std::time_t now = std::time(nullptr);
    // Sets the access and modification times to the same moment in the past. The ASSERT inside the
    // lambda leaves the lambda and not the test.
    auto age = [&](const std::string& path, std::time_t seconds) {
        const utimbuf times{now - seconds, now - seconds};
        ASSERT_EQ(::utime(path.c_str(), &times), 0) << path;
    };
    // The rows put the age limit somewhere above 600 and below 3601 seconds, and require both the
    // prefix at the start of the name and the .json ending.
    struct Case {
        const char* name;
        std::time_t ageSeconds;
        bool removed;
    } const cases[] = {
        {"kvl-event_20250301T080000Z_1a2b.json", 7200, true},
        {"kvl-event_x.json", 3601, true},
        {"kvl-event_fresh.json", 600, false},
        {"kvl-event_x.txt", 7200, false},
        {"other-kvl-event_x.json", 7200, false},
    };
    // The file is written before it is aged, since writing would set its modification time to now
    // again.
    for (const Case& c : cases) age(dir.write(c.name, "{}\n", 0600), c.ageSeconds);
    // Another user's file, a link to an old file of ours, and a directory of the same pattern.
    const std::string foreign = dir.write("kvl-event_foreign.json", "{}", 0600);
    // Giving a file to another user needs root rights; without them the test stops here.
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    age(foreign, 7200);
    // The target sits in a subdirectory and has a name outside the pattern, so its loss could only
    // come from following the link.
    const std::string target = dir.write("keep/target.json", "{}");
    age(target, 7200);
    // A check that followed links would see an old regular file here and count it as a third
    // removal.
    const std::string link = dir.file("kvl-event_link.json");
    std::filesystem::create_symlink(target, link);
    std::filesystem::create_directory(dir.file("kvl-event_dir.json"));

    // Two is the number of table rows marked as removed; the foreign file, the link and the
    // directory add nothing to it.
    EXPECT_EQ(removeStaleEventFiles(dir.path(), now), 2);
    for (const Case& c : cases) {
        EXPECT_EQ(std::filesystem::exists(dir.file(c.name)), !c.removed) << c.name;
    }
    EXPECT_TRUE(std::filesystem::exists(foreign));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_TRUE(std::filesystem::exists(target));
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("kvl-event_dir.json")));
    // A directory that does not exist counts as nothing to remove, not as an error.
    EXPECT_EQ(removeStaleEventFiles(dir.file("missing"), now), 0);
}

TEST(WriteJournal, StoresCompactDetailsWithUtf8Kept) {
    kelvo_test::TempDir dir;
    StateStore store(dir.file("agent.db"));
    writeJournal(store, "agent", "start", "ok", "agent service started", nlohmann::json::object());
    writeJournal(store, "telegram", "alert", "failed", "сбой", {{"reason", "нет связи"}, {"n", 2}});
    const std::vector<JournalEntry> rows = store.listJournal(10, "");
    ASSERT_EQ(rows.size(), 2u);
    // The journal lists the newest row first, so the agent row written first is at index 1.
    EXPECT_EQ(rows[1].category, "agent");
    EXPECT_EQ(rows[1].details, "{}");
    EXPECT_EQ(rows[0].message, "сбой");
    EXPECT_EQ(rows[0].details, "{\"n\":2,\"reason\":\"нет связи\"}");
}

TEST(WriteJournal, FailuresOnlyLeaveOneWarning) {
    kelvo_test::TempDir dir;
    StateStore store(dir.file("agent.db"));
    struct Case {
        const char* name;
        nlohmann::json details;
        bool readOnly;
        std::string warningStart;
    };
    // The read-only case has to stay last: query_only is switched on inside the loop and remains
    // on until after it.
    const std::vector<Case> cases = {
        {"invalid UTF-8 in the details", {{"text", std::string("\xff\xfe")}}, false,
         "cannot write agent journal entry: [json.exception.type_error.316]"},
        {"database refuses writes", nlohmann::json::object(), true, "cannot write agent journal entry: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // From here SQLite refuses writes on this connection while reads go on working.
        if (c.readOnly) store.exec("PRAGMA query_only = ON");
        testing::internal::CaptureStderr();
        EXPECT_NO_THROW(writeJournal(store, "agent", "x", "ok", "m", c.details));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(" WARN " + c.warningStart), std::string::npos) << err;
        // One line break means one log line, so the exception text must not add lines of its own.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    }
    store.exec("PRAGMA query_only = OFF");
    // Neither case leaves a row, also not a partial one.
    EXPECT_TRUE(store.listJournal(10, "").empty());
}

TEST(JsonFieldAsString, EveryShape) {
    // The value of big is 2^64 - 1, which does not fit a signed 64-bit integer, so it has to be
    // read as unsigned to print correctly.
    const nlohmann::json object = {{"n", 42},        {"neg", -7},          {"big", 18446744073709551615ULL},
                                   {"f", 1.5},       {"b", false},         {"s", "text"},
                                   {"null", nullptr}, {"arr", {1, 2}},     {"obj", {{"a", 1}}}};
    struct Case {
        std::string key;
        std::string expected;
    };
    // Integers, booleans and strings become text; a fraction, null, an array or an object gives
    // the fallback, just like a missing key.
    const std::vector<Case> cases = {
        {"n", "42"},   {"neg", "-7"},  {"big", "18446744073709551615"}, {"f", "dflt"},
        {"b", "false"}, {"s", "text"}, {"null", "dflt"},                {"arr", "dflt"},
        {"obj", "dflt"}, {"missing", "dflt"},
    };
    for (const Case& c : cases) EXPECT_EQ(jsonFieldAsString(object, c.key, "dflt"), c.expected) << c.key;
    // A value that is not an object has no fields, even when its content equals the key asked for,
    // and gives the fallback instead of throwing.
    EXPECT_EQ(jsonFieldAsString(nlohmann::json::array({1}), "n", "dflt"), "dflt");
    EXPECT_EQ(jsonFieldAsString(nlohmann::json("n"), "n", "dflt"), "dflt");
}

TEST(PayTelegramTemplate, OnlyTheServiceTransportPaysAndAFailureIsRecorded) {
    kelvo::initCurlOnce();
    kelvo_test::TempDir dir;
    StateStore store(dir.file("agent.db"));
    kelvo_test::RelayStandIn relay;
    relay.serveRestApi();
    // The wallet request fails first, so the payment breaks off before any price is looked at.
    relay.setRoute("/api/v1/wallet", {503, "busy", "text/plain"});
    AgentConfig config;
    config.telegram.enabled = true;
    config.telegram.api_base = relay.apiBase();
    TelegramClient client(config);

    // "bot", and a transport that is not exactly "service" (the client itself would take the relay):
    // no request, nothing recorded.
    for (const char* transport : {"bot", "Service"}) {
        config.telegram.transport = transport;
        nlohmann::json payload{{"text", "x"}};
        // True means the message may go out, not that something was paid; the payload must come
        // back unchanged.
        EXPECT_TRUE(payTelegramTemplate(store, client, config, payload, "text_message", "daily_report")) << transport;
        EXPECT_EQ(payload, (nlohmann::json{{"text", "x"}})) << transport;
    }
    EXPECT_TRUE(relay.http().requests().empty());

    config.telegram.transport = "service";
    nlohmann::json payload{{"text", "x"}};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(payTelegramTemplate(store, client, config, payload, "server_alert_basic", "alert_repeat"));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(" WARN telegram payment failed: HTTP 503: busy"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    const std::vector<JournalEntry> rows = store.listJournal(10, "");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].category, "telegram");
    EXPECT_EQ(rows[0].action, "alert_repeat");
    EXPECT_EQ(rows[0].status, "failed");
    EXPECT_EQ(rows[0].message, "telegram payment failed: HTTP 503: busy");
    // The same reason stands in the log line, the row's message and its details, where the
    // template is named as well.
    EXPECT_EQ(rows[0].details, R"({"error":"HTTP 503: busy","template":"server_alert_basic"})");

    // A free template is paid at once: the payload is marked, nothing is recorded.
    relay.setRoute("/api/v1/wallet", {200, R"({"wallet_id":"RelayWa11et000000000000000000001"})"});
    // The payload is the one from the failed call. The comparison that follows shows that the
    // failure left nothing behind in it, as payment_mode is the single addition.
    EXPECT_TRUE(payTelegramTemplate(store, client, config, payload, "server_alert_basic", "alert"));
    EXPECT_EQ(payload, (nlohmann::json{{"payment_mode", "dsr"}, {"text", "x"}}));
    EXPECT_EQ(store.listJournal(10, "").size(), 1u);
}

// A key file cut inside its plain secret fails the payment; neither the journal nor the log line
// quotes the secret.
TEST(PayTelegramTemplate, AFailureRecordsNoSecret) {
    kelvo::initCurlOnce();
    kelvo_test::TempDir dir;
    StateStore store(dir.file("agent.db"));
    kelvo_test::RelayStandIn relay;
    relay.serveRestApi();
    relay.setRoute("/api/v1/wallet", {200, R"({"wallet_id":"RelayWa11et000000000000000000001"})"});
    // With a price on the template the payment needs the signing key, and so gets as far as
    // reading the broken key file.
    relay.setRoute("/api/v1/settings", {200, R"({"prices_kvl":{"text_message":"1"}})"});
    const std::string seedText = kelvo::encodeBase64Url(kelvo_test::testSeed());
    const std::string keyText = kelvo_test::validServiceKey(kelvo_test::testSeed()).dump();
    AgentConfig config;
    config.telegram.enabled = true;
    config.telegram.api_base = relay.apiBase();
    // Keeps the text up to 30 characters into the encoded seed, which leaves a JSON string without
    // its closing quote. The parser's own message quotes the last token it read, and here that
    // token holds the start of the secret.
    config.telegram.service_key_file = dir.write("key.json", keyText.substr(0, keyText.find(seedText) + 30));
    config.telegram.service_key_passphrase_file = dir.file("none");
    TelegramClient client(config);
    nlohmann::json payload = nlohmann::json::object();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(payTelegramTemplate(store, client, config, payload, "text_message", "daily_report"));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("telegram payment failed: [json.exception.parse_error.101]"), std::string::npos) << err;
    const std::vector<JournalEntry> rows = store.listJournal(10, "");
    ASSERT_EQ(rows.size(), 1u);
    // Ten characters are searched for, not the whole seed, because the file holds just a part of
    // it and a message could quote less still.
    for (const std::string& text : {err, rows[0].message, rows[0].details})
        EXPECT_EQ(text.find(seedText.substr(0, 10)), std::string::npos) << text;
}

}  // namespace
}  // namespace kelvo_monitoring
