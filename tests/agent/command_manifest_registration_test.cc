// Manifest registration against the relay stand-in: once per process and identity, the manifest
// upload as the fallback, and the retry schedule after failures.
#include "agent/command_manifest_registration.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/default_config.h"
#include "foundation/time_utils.h"
#include "sdk/discovery_http.h"
#include "store/state_store.h"
#include "support/relay_stand_in.h"
#include "support/temp_dir.h"

namespace kelvo_monitoring {
namespace {

using kelvo_test::StandInResponse;

// Each test gets its own relay, directory and store, but the memory of what has been registered
// outlives the fixture.
class ManifestRegistration : public ::testing::Test {
public:
    static void SetUpTestSuite() { kelvo::initCurlOnce(); }

protected:
    ManifestRegistration() : store_(dir_.file("agent.db")) {
        relay_.serveRestApi();
        config_ = defaultConfig();
        config_.storage.local_db = dir_.file("agent.db");
        config_.telegram.enabled = true;
        config_.telegram.api_base = relay_.apiBase();
        config_.telegram.project_id = "p1";
        // The identity differs per test: registration is remembered for the whole process.
        config_.telegram.integration_id = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        config_.telegram_commands.enabled = true;
    }
    // The client is new on each call, so whatever makes a second attempt do nothing has to come
    // from the process or the store.
    void attempt() {
        TelegramClient client(config_);
        registerCommandManifest(store_, client, config_);
    }
    std::string manifestPath() const {
        return "/api/v1/integrations/" + config_.telegram.integration_id + "/commands/manifest";
    }
    std::size_t calls(const std::string& path) const { return relay_.requestsTo(path).size(); }
    std::vector<std::string> actions() {
        std::vector<std::string> out;
        // The journal lists the newest row first; inserting each at the front gives the actions in
        // the order they happened.
        for (const JournalEntry& entry : store_.listJournal(100, "telegram_commands")) out.insert(out.begin(), entry.action);
        return out;
    }
    std::string state(const std::string& suffix) { return store_.getState("telegram.commands.manifest" + suffix, ""); }

    // The store opens its file in this directory, so the directory is declared first and destroyed
    // after it.
    kelvo_test::TempDir dir_;
    kelvo_test::RelayStandIn relay_;
    StateStore store_;
    AgentConfig config_;
};

TEST_F(ManifestRegistration, OnlyTheFirstAttemptOfTheProcessRegisters) {
    attempt();
    attempt();
    EXPECT_EQ(calls("/api/v1/agents/register"), 1u);
    // The manifest upload stays untouched as long as the agent registration succeeds.
    EXPECT_EQ(calls(manifestPath()), 0u);
    EXPECT_EQ(actions(), (std::vector<std::string>{"command_manifest_registration_started", "command_manifest_registered"}));
    const nlohmann::json details = nlohmann::json::parse(store_.listJournal(1, "telegram_commands")[0].details);
    EXPECT_GT(details.at("commands").get<int>(), 40);
    EXPECT_EQ(state(".failures"), "0");
    EXPECT_EQ(state(".next_attempt_at"), "0");
    EXPECT_FALSE(state(".last_success_at").empty());

    // Another identity registers again.
    config_.telegram_commands.executor_key = "other-executor";
    // The executor key is part of the identity, so changing it alone lifts the once per process
    // rule.
    attempt();
    EXPECT_EQ(calls("/api/v1/agents/register"), 2u);
}

TEST_F(ManifestRegistration, ManifestUploadIsTheFallback) {
    // Just the first route fails; the upload keeps the answer serveRestApi gave it, and the
    // attempt still ends as registered.
    relay_.setRoute("/api/v1/agents/register", StandInResponse(500, "{\"error\":\"down\"}"));
    attempt();
    EXPECT_EQ(calls(manifestPath()), 1u);
    EXPECT_EQ(actions().back(), "command_manifest_registered");
}

TEST_F(ManifestRegistration, FailuresBackOff) {
    relay_.setRoute("/api/v1/agents/register", StandInResponse(500, "{\"error\":\"down\"}"));
    relay_.setRoute(manifestPath(), StandInResponse(500, "{\"error\":\"down too\"}"));
    store_.setState("telegram.commands.manifest.failures", "junk");  // counts as 0
    // Seconds to wait after the first, second, third and fourth failure in a row.
    const std::vector<std::int64_t> backOff = {10, 30, 60, 300};
    for (std::size_t i = 0; i < backOff.size(); ++i) {
        SCOPED_TRACE(i);
        // Taken before the attempt, as the moment of failure lies somewhere inside it. For the
        // first round the next attempt must fall between this time plus 10,000,000 microseconds
        // and the time after the call plus the same.
        const std::int64_t before = nowMicros();
        attempt();
        EXPECT_EQ(state(".failures"), std::to_string(i + 1));
        const std::int64_t next = std::stoll(state(".next_attempt_at"));
        EXPECT_GE(next, before + backOff[i] * 1000000);
        EXPECT_LE(next, nowMicros() + backOff[i] * 1000000);
        const std::size_t rows = store_.listJournal(100, "").size();
        attempt();  // inside the back-off: nothing, not even the started row
        EXPECT_EQ(store_.listJournal(100, "").size(), rows);
        // Puts the end of the wait one microsecond into the past, so the next round may try at
        // once while the failure count goes on growing.
        store_.setState("telegram.commands.manifest.next_attempt_at", std::to_string(nowMicros() - 1));
    }
    const JournalEntry failed = store_.listJournal(1, "telegram_commands")[0];
    EXPECT_EQ(failed.action, "command_manifest_registration_failed");
    EXPECT_EQ(failed.details, R"({"failures":4})");
    EXPECT_NE(failed.message.find("500"), std::string::npos);
    // Eight attempts were made in the loop, but the four inside a back-off sent nothing, so each
    // address saw four requests.
    EXPECT_EQ(calls("/api/v1/agents/register"), 4u);
    EXPECT_EQ(calls(manifestPath()), 4u);

    // One success clears both the count and the wait, so a later failure would start from 10
    // seconds again. The last round of the loop has already ended the 300 second wait.
    relay_.setRoute("/api/v1/agents/register", StandInResponse(200, "{}"));
    attempt();
    EXPECT_EQ(state(".failures"), "0");
    EXPECT_EQ(state(".next_attempt_at"), "0");
}

TEST_F(ManifestRegistration, SwitchedOffDoesNothing) {
    // The first round has commands off and the manifest on, the second the reverse, so either
    // switch is enough to stop the registration.
    for (const bool commands : {false, true}) {
        config_.telegram_commands.enabled = commands;
        config_.telegram_commands.register_manifest = !commands;
        attempt();
    }
    EXPECT_EQ(relay_.http().requests().size(), 0u);
    EXPECT_TRUE(store_.listJournal(10, "").empty());
    EXPECT_EQ(state(".failures"), "");
}

}  // namespace
}  // namespace kelvo_monitoring
