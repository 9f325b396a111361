#include "agent/relay_heartbeat.h"

#include <gtest/gtest.h>

#include "commands/capabilities.h"
#include "commands/commands_manifest.h"
#include "foundation/logger.h"
#include "foundation/time_utils.h"
#include "sdk/discovery_http.h"
#include "support/relay_stand_in.h"
#include "support/temp_dir.h"
#include "telegram/relay_agent.h"

namespace kelvo_monitoring {
namespace {

std::int64_t nowSeconds() { return nowMicros() / 1000000; }

class Heartbeat : public ::testing::Test {
protected:
    // Curl's global setup has to come before the first request, and once for the suite is enough.
    static void SetUpTestSuite() { kelvo::initCurlOnce(); }
    Heartbeat() {
        relay.serveRestApi();
        config.agent.id = "agent-1";
        config.agent.server_name = "web-1";
        config.telegram.enabled = true;
        config.telegram.api_base = relay.apiBase();
        config.telegram.project_id = "p1";
        config.telegram_commands.enabled = true;
        // The log goes into the temporary directory, where warnings() reads it back. A test
        // therefore counts just the lines written since its own fixture was built.
        setLogFile(dir.file("agent.log"));
    }
    // A destructor body runs before the members are destroyed, so the logger lets go of the path
    // while the temporary directory still exists.
    ~Heartbeat() override { setLogFile(""); }
    // The relay's record grows through the whole test, so this is a running total. Tests with
    // several steps compare it before and after.
    std::size_t beats() const { return relay.requestsTo("/api/v1/agents/heartbeat").size(); }
    std::string state(const std::string& key) { return store.getState(key, "<none>"); }
    // Counts matches in the whole log. Each search resumes one character past the last match,
    // since starting at the match itself would loop forever.
    std::size_t warnings() {
        const std::string log = kelvo_test::readText(dir.file("agent.log"));
        std::size_t count = 0;
        for (std::size_t at = log.find("WARN agent heartbeat failed: "); at != std::string::npos;
             at = log.find("WARN agent heartbeat failed: ", at + 1)) {
            ++count;
        }
        return count;
    }

    kelvo_test::RelayStandIn relay;
    kelvo_test::TempDir dir;
    // Must stay below dir: members are built in order of declaration and this initializer calls
    // dir.file(). Destruction runs in reverse, so the store goes before its directory.
    StateStore store{dir.file("agent.db")};
    AgentConfig config;
};

TEST_F(Heartbeat, SendsTheFingerprintsOfBothDocuments) {
    sendAgentHeartbeat(store, TelegramClient(config), config);
    const auto requests = relay.requestsTo("/api/v1/agents/heartbeat");
    ASSERT_EQ(requests.size(), 1u);
    const nlohmann::json body = nlohmann::json::parse(requests[0].body);
    // The expected hashes are recomputed from the same config, so this pins which document goes
    // into which field rather than a fixed hash value.
    EXPECT_EQ(body.at("capabilities_hash"), documentFingerprint(buildCapabilities(config)));
    EXPECT_EQ(body.at("commands_manifest_hash"), documentFingerprint(buildCommandsManifest(config)));
    EXPECT_EQ(body.at("commands_count"), 43);
    EXPECT_EQ(body.at("status"), "online");
    EXPECT_EQ(body.at("version"), "0.6.08.122111");
    const std::int64_t stored = std::stoll(state("telegram.agent.heartbeat.last_at"));
    EXPECT_NEAR(static_cast<double>(stored), static_cast<double>(nowSeconds()), 2.0);
    EXPECT_EQ(state("telegram.agent.heartbeat.failures"), "0");

    // A changed catalog changes the manifest fingerprint.
    store.setState("telegram.agent.heartbeat.last_at", "0");
    // The time of the last beat was just set back to 0. Without that the second beat would fall
    // within the minute and be held, and the .at(1) below would throw. Allowing actions raises the
    // command count from 43 to 54.
    config.monitoring_commands.allow_actions = true;
    sendAgentHeartbeat(store, TelegramClient(config), config);
    const nlohmann::json second = nlohmann::json::parse(relay.requestsTo("/api/v1/agents/heartbeat").at(1).body);
    EXPECT_NE(second.at("commands_manifest_hash"), body.at("commands_manifest_hash"));
    EXPECT_EQ(second.at("commands_count"), 54);
}

TEST_F(Heartbeat, AtMostOnceAMinute) {
    const struct {
        const char* name;
        // An owning string, because several rows are built from std::to_string temporaries that a
        // const char* would outlive.
        std::string lastAt;
        bool sent;
    } cases[] = {
        {"absent", "", true},
        {"zero", "0", true},
        {"negative", "-100", true},
        {"not a number", "yesterday", true},
        {"58 seconds ago", std::to_string(nowSeconds() - 58), false},
        {"60 seconds ago", std::to_string(nowSeconds() - 60), true},
        {"in the future", std::to_string(nowSeconds() + 600), false},
        // Seconds beyond the 32-bit range still hold the beat back (no beat on every iteration).
        {"in the year 2100", "4102444800", false},
    };
    // The cases share one store and a beat that is sent rewrites last_at, so the key is set anew
    // before each call. The row of 58 seconds leaves room for the clock to tick once: 59 is still
    // under the limit, while 60 already sends.
    for (const auto& c : cases) {
        const std::size_t before = beats();
        store.setState("telegram.agent.heartbeat.last_at", c.lastAt);
        sendAgentHeartbeat(store, TelegramClient(config), config);
        EXPECT_EQ(beats() - before, c.sent ? 1u : 0u) << c.name;
    }
}

// Switched-off commands leave the state untouched. On the bot transport nothing reaches the relay
// either, yet the pass is recorded like a success, with a time and zero failures.
TEST_F(Heartbeat, OffOrOnTheBotTransport) {
    config.telegram_commands.enabled = false;
    sendAgentHeartbeat(store, TelegramClient(config), config);
    EXPECT_EQ(state("telegram.agent.heartbeat.last_at"), "<none>");
    EXPECT_EQ(state("telegram.agent.heartbeat.failures"), "<none>");

    config.telegram_commands.enabled = true;
    config.telegram.transport = "bot";
    sendAgentHeartbeat(store, TelegramClient(config), config);
    // The count covers the whole test, so it also proves that the first, switched-off call sent
    // nothing.
    EXPECT_EQ(beats(), 0u);
    EXPECT_NE(state("telegram.agent.heartbeat.last_at"), "<none>");
    EXPECT_EQ(state("telegram.agent.heartbeat.failures"), "0");
}

TEST_F(Heartbeat, FailuresCountUpAndASuccessResetsThem) {
    relay.setRoute("/api/v1/agents/heartbeat", {500, R"({"error":"down"})"});
    for (int i = 1; i <= 3; ++i) {
        sendAgentHeartbeat(store, TelegramClient(config), config);
        EXPECT_EQ(state("telegram.agent.heartbeat.failures"), std::to_string(i));
    }
    EXPECT_EQ(beats(), 3u);  // no back-off of its own: every iteration tries again
    // A failure leaves the time unset, which is why the once-a-minute rule did not hold back the
    // second and third try.
    EXPECT_EQ(state("telegram.agent.heartbeat.last_at"), "<none>");
    EXPECT_EQ(warnings(), 3u);
    relay.setRoute("/api/v1/agents/heartbeat", {200, "{}"});
    sendAgentHeartbeat(store, TelegramClient(config), config);
    EXPECT_EQ(state("telegram.agent.heartbeat.failures"), "0");
    // Still three after the fourth call: the success adds no warning, and its reset of the counter
    // leaves the log alone.
    EXPECT_EQ(warnings(), 3u);
}

TEST_F(Heartbeat, RetryScheduleAfterRefusedManifestUploads) {
    // The manifest registration's failure handling: each refusal counts and schedules the next try.
    relay.setRoute("/api/v1/integrations/int-1/commands/manifest", {500, "{}"});
    config.telegram.integration_id = "int-1";
    const TelegramClient client(config);
    const std::int64_t delays[] = {10, 30, 60, 300, 300};
    // The loop never waits for the scheduled time. The client sends whenever it is called, so
    // honouring next_attempt_at is up to the caller, and five calls give five requests.
    for (const std::int64_t delay : delays) {
        std::string error;
        ASSERT_FALSE(client.registerCommandsManifest(buildCommandsManifest(config), &error));
        // An absent key reads as 0, so the first refusal is number 1 and waits 10 seconds.
        // retryBackoff stores the number it is given; the adding up happens here.
        const std::int32_t failures = readStateInt(store, "telegram.commands.manifest.failures") + 1;
        const std::int64_t before = nowMicros();
        retryBackoff(store, "telegram.commands.manifest", failures);
        // Cast to signed before subtracting, so that a time earlier than expected shows as a
        // negative difference instead of wrapping to a huge one.
        const auto next = static_cast<std::int64_t>(readStateUInt64(store, "telegram.commands.manifest.next_attempt_at"));
        EXPECT_GE(next - before, delay * 1000000) << failures;
        EXPECT_LT(next - before, delay * 1000000 + 2000000) << failures;
    }
    EXPECT_EQ(readStateInt(store, "telegram.commands.manifest.failures"), 5);
    EXPECT_EQ(relay.requestsTo("/api/v1/integrations/int-1/commands/manifest").size(), 5u);
}

class RelayState : public ::testing::Test {
protected:
    kelvo_test::TempDir dir;
    StateStore store{dir.file("agent.db")};
};

// The delay is looked up from the failure count passed in, not from the stored one. Zero and
// negative counts are due at once, four and more stay at 300 seconds, and the count is stored as
// given, even -2.
TEST_F(RelayState, RetryBackoffSchedule) {
    const struct {
        std::int32_t failures;
        std::int64_t delaySeconds;
        const char* stored;
    } cases[] = {{-2, 0, "-2"}, {0, 0, "0"}, {1, 10, "1"}, {2, 30, "2"}, {3, 60, "3"}, {4, 300, "4"}, {7, 300, "7"}};
    for (const auto& c : cases) {
        // The clock is read on both sides of the call, so the stored time must lie between the two
        // readings plus the delay. This needs no guessed tolerance.
        const std::int64_t before = nowMicros();
        retryBackoff(store, "telegram.commands.poll", c.failures);
        const std::int64_t after = nowMicros();
        const std::int64_t next = std::stoll(store.getState("telegram.commands.poll.next_attempt_at", ""));
        EXPECT_GE(next, before + c.delaySeconds * 1000000) << c.failures;
        EXPECT_LE(next, after + c.delaySeconds * 1000000) << c.failures;
        EXPECT_EQ(store.getState("telegram.commands.poll.failures", ""), c.stored);
        EXPECT_EQ(readStateInt(store, "telegram.commands.poll.failures"), c.failures);
        EXPECT_EQ(readStateUInt64(store, "telegram.commands.poll.next_attempt_at"), static_cast<std::uint64_t>(next));
    }
}

// Leading blanks, a sign and trailing text are accepted, and a number outside the target type
// reads as 0 instead of being clamped: 3000000000 is 0 as 32-bit but intact as 64-bit. A negative
// text read as unsigned wraps, so -1 becomes 2^64 - 1.
TEST_F(RelayState, LenientNumberReaders) {
    const struct {
        const char* stored;
        std::int32_t asInt;
        std::int64_t asInt64;
        std::uint64_t asUInt64;
    } cases[] = {
        {"", 0, 0, 0},
        {"42abc", 42, 42, 42},
        {"   17", 17, 17, 17},
        {"+5", 5, 5, 5},
        {"x1", 0, 0, 0},
        {"3000000000", 0, 3000000000LL, 3000000000ULL},
        {"-2147483648", -2147483648, -2147483648LL, 18446744071562067968ULL},
        {"-1", -1, -1, 18446744073709551615ULL},
        {"18446744073709551615", 0, 0, 18446744073709551615ULL},
        {"18446744073709551616", 0, 0, 0},
        {"9223372036854775807", 0, 9223372036854775807LL, 9223372036854775807ULL},
        {"4102444800", 0, 4102444800LL, 4102444800ULL},  // 2100-01-01: needs 64 bits
    };
    for (const auto& c : cases) {
        store.setState("k", c.stored);
        EXPECT_EQ(readStateInt(store, "k"), c.asInt) << c.stored;
        EXPECT_EQ(readStateInt64(store, "k"), c.asInt64) << c.stored;
        EXPECT_EQ(readStateUInt64(store, "k"), c.asUInt64) << c.stored;
    }
    EXPECT_EQ(readStateInt(store, "absent"), 0);
    store.close();  // a failing store reads as 0
    EXPECT_EQ(readStateInt(store, "k"), 0);
    // The last table row left 4102444800 under this key, and the same reader returned it in the
    // loop, so the 0 here comes from the closed store.
    EXPECT_EQ(readStateUInt64(store, "k"), 0u);
}

TEST(IsoTimeOrNow, ParsesOrFallsBackToNow) {
    using std::chrono::system_clock;
    // One second before 1 March 2024 UTC, so the leap day has to be counted. The next line shows
    // that text after the Z is ignored.
    EXPECT_EQ(isoTimeOrNow("2024-02-29T23:59:59Z").time_since_epoch(), std::chrono::seconds(1709251199));
    EXPECT_EQ(isoTimeOrNow("2024-02-29T23:59:59Zmore").time_since_epoch(), std::chrono::seconds(1709251199));
    // A blank in place of the T, or a missing Z, makes the text unreadable. The result must then
    // lie between two clock readings taken around the call.
    for (const char* text : {"", "2024-02-29 23:59:59Z", "2024-02-29T23:59:59"}) {
        const auto before = system_clock::now();
        const auto value = isoTimeOrNow(text);
        EXPECT_GE(value, before) << text;
        EXPECT_LE(value, system_clock::now()) << text;
    }
}

}  // namespace
}  // namespace kelvo_monitoring
