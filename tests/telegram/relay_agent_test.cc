#include "telegram/relay_agent.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/config.h"
#include "sdk/discovery_http.h"
#include "support/relay_stand_in.h"
#include "telegram/telegram_client.h"

namespace kelvo_monitoring {
namespace {

using nlohmann::json;

TEST(DocumentFingerprint, MurmurHash64AMatchesPublishedAndLibraryValues) {
    // Published MurmurHash64A vectors.
    EXPECT_EQ(murmurHash64A("", 0, 0), 0u);
    EXPECT_EQ(murmurHash64A("fransisco", 9, 1), 0x83fdaf4a6d0d3d9ULL);
    EXPECT_EQ(murmurHash64A("aaaa", 4, 0x9747b28c), 0x41da53fdabaf04c8ULL);
    // libstdc++ hashes strings with the same function and seed on 64-bit targets: an independent
    // implementation for every tail length.
    std::string text;
    // The letter is appended after the check, so `text` has `length` characters each time. The
    // hash takes 8 bytes at a time: 0 to 7 are tails alone, 8 to 15 add one whole block, and 16
    // and 17 have two.
    for (int length = 0; length <= 17; ++length, text += static_cast<char>('a' + length * 7 % 26))
        EXPECT_EQ(murmurHash64A(text.data(), text.size(), 0xc70f6907), std::hash<std::string>{}(text)) << text;
}

// nlohmann::json keeps object keys sorted, so the order of insertion cannot change the text that
// is hashed.
TEST(DocumentFingerprint, DependsOnlyOnTheCompactSortedText) {
    json inserted;
    inserted["version"] = "0.6.08.122111";
    inserted["project_id"] = "p1";
    inserted["commands"] = json::array({{{"name", "status"}}});
    json reversed;
    reversed["commands"] = json::array({{{"name", "status"}}});
    reversed["project_id"] = "p1";
    reversed["version"] = "0.6.08.122111";
    const std::vector<std::pair<json, std::string>> cases = {
        {json::object(), "966733478336241915"},
        {json::parse(R"({"commands":[]})"), "7586285835842279340"},
        {json::parse(R"({"b":"\u00fc","a":"x/y"})"), "17375986831850492279"},  // slash and non-ASCII unescaped
        {inserted, "17538588008462105934"},
        {reversed, "17538588008462105934"},
        {json("\x1f\n"), "17844270566533095198"},
    };
    for (const auto& [document, fingerprint] : cases) EXPECT_EQ(documentFingerprint(document), fingerprint) << document.dump();
}

// An array or object counts its members, a missing or null value is 0, and any other single value
// is 1.
TEST(DocumentFingerprint, CommandsCountByShape) {
    const std::vector<std::pair<json, std::size_t>> cases = {
        {json::parse(R"({"commands":[1,2,3]})"), 3}, {json::parse(R"({"commands":{"a":1,"b":2}})"), 2},
        {json::parse(R"({"commands":[]})"), 0},      {json::parse(R"({"commands":null})"), 0},
        {json::parse(R"({"other":1})"), 0},          {json::parse(R"({"commands":"status"})"), 1},
        {json::parse(R"({"commands":7})"), 1},
    };
    for (const auto& [manifest, count] : cases) EXPECT_EQ(commandsCount(manifest), count) << manifest.dump();
    // A manifest that is no object at all is a type error that reaches the caller, not a count of
    // 0.
    for (const json& notObject : {json::array(), json("x"), json(nullptr)}) {
        try {
            commandsCount(notObject);
            ADD_FAILURE() << notObject.dump();
        } catch (const json::type_error& e) {
            // Only the fixed part of the library's message is compared, because the name of the
            // type follows it.
            EXPECT_NE(std::string(e.what()).find("cannot use value() with "), std::string::npos) << e.what();
        }
    }
}

class RelayAgentTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { kelvo::initCurlOnce(); }
    RelayAgentTest() {
        relay.serveRestApi();
        config.agent.id = "agent-1";
        config.agent.server_name = "web 1";
        config.telegram.enabled = true;
        // The extra slashes must be trimmed: the targets checked below start with a single one.
        config.telegram.api_base = relay.apiBase() + "//";
        // The space here and the slash in the integration id go unchanged into JSON bodies, but
        // must be escaped in a URL.
        config.telegram.project_id = "p 1";
        config.telegram.integration_id = "int/1";
        config.telegram.recipient_ref = "chat:7";
        config.telegram_commands.enabled = true;
    }
    kelvo_test::RelayStandIn relay;
    AgentConfig config;
    const json capabilities = json::parse(R"({"schema":"kelvo.agent.capabilities.v1","checks":["cpu"]})");
    const json manifest = json::parse(R"({"agent_id":"agent-1","commands":[{"name":"status"},{"name":"disk"}]})");
};

// Bodies are compared as whole texts, so a new, renamed or missing member fails the test.
TEST_F(RelayAgentTest, RegistrationManifestAndHeartbeatBodies) {
    // The settings changed further down reach this same client, so it reads `config` at each call
    // and the object has to outlive it.
    TelegramClient client(config);
    std::string error;
    ASSERT_TRUE(client.registerAgent(capabilities, manifest, &error)) << error;
    ASSERT_TRUE(client.registerCommandsManifest(manifest, &error)) << error;
    // An empty status is sent as "online"; the next heartbeat shows that a given one is kept.
    ASSERT_TRUE(client.sendHeartbeat(capabilities, manifest, "", &error)) << error;
    // Once set, these two take the place of the ids in `config.agent`, also in the display name
    // "Monitoring srv".
    config.telegram_commands.agent_id = "cmd-agent";
    config.telegram_commands.server_name = "srv";
    ASSERT_TRUE(client.sendHeartbeat(capabilities, manifest, "degraded", &error)) << error;
    ASSERT_TRUE(client.registerAgent(json::object(), json::object(), &error)) << error;

    const auto registrations = relay.requestsTo("/api/v1/agents/register");
    ASSERT_EQ(registrations.size(), 2u);
    EXPECT_EQ(registrations[0].method, "POST");
    EXPECT_EQ(registrations[0].target, "/api/v1/agents/register");
    EXPECT_EQ(registrations[0].body,
              R"({"agent_id":"agent-1","agent_type":"monitoring",)"
              R"("capabilities":{"checks":["cpu"],"schema":"kelvo.agent.capabilities.v1"},)"
              R"("commands_count":2,"commands_manifest":{"agent_id":"agent-1","commands":[{"name":"status"},{"name":"disk"}]},)"
              R"("display_name":"Monitoring web 1","executor_key":"monitoring-agent","integration_id":"int/1",)"
              R"("metadata":{"server_name":"web 1"},"platform":"linux","project_id":"p 1","recipient_ref":"chat:7",)"
              R"("status":"online","version":"0.6.08.122111"})");
    EXPECT_EQ(registrations[1].body,
              R"({"agent_id":"cmd-agent","agent_type":"monitoring","capabilities":{},"commands_count":0,)"
              R"("commands_manifest":{},"display_name":"Monitoring srv","executor_key":"monitoring-agent",)"
              R"("integration_id":"int/1","metadata":{"server_name":"srv"},"platform":"linux","project_id":"p 1",)"
              R"("recipient_ref":"chat:7","status":"online","version":"0.6.08.122111"})");

    // The integration id stays one path segment.
    const auto uploads = relay.http().requests();
    // Searches the raw targets because `requestsTo` matches the decoded path, where "int%2F1" and
    // "int/1" look the same.
    const auto upload = std::find_if(uploads.begin(), uploads.end(),
                                     [](const auto& r) { return r.target.find("/manifest") != std::string::npos; });
    ASSERT_NE(upload, uploads.end());
    EXPECT_EQ(upload->target, "/api/v1/integrations/int%2F1/commands/manifest");
    // The manifest is the whole body, with no envelope around it.
    EXPECT_EQ(upload->body, manifest.dump());

    const auto beats = relay.requestsTo("/api/v1/agents/heartbeat");
    ASSERT_EQ(beats.size(), 2u);
    // This run of members is the same in both heartbeats, since status and agent id do not enter
    // the fingerprints. It sits where sorted keys put it, between "agent_id" and "integration_id".
    const std::string hashes = R"("capabilities_hash":")" + documentFingerprint(capabilities) +
                               R"(","commands_count":2,"commands_manifest_hash":")" + documentFingerprint(manifest) + "\"";
    EXPECT_EQ(beats[0].body, R"({"agent_id":"agent-1",)" + hashes +
                                 R"(,"integration_id":"int/1","project_id":"p 1","status":"online","version":"0.6.08.122111"})");
    EXPECT_EQ(beats[1].body, R"({"agent_id":"cmd-agent",)" + hashes +
                                 R"(,"integration_id":"int/1","project_id":"p 1","status":"degraded","version":"0.6.08.122111"})");
    for (const auto& request : relay.http().requests())
        EXPECT_EQ(kelvo_test::HttpStandIn::header(request, "Content-Type"), "application/json");
}

// A call that has nothing to do returns true, so callers cannot tell it from a sent one. Only the
// recorded requests show the difference.
TEST_F(RelayAgentTest, InertCasesSendNothing) {
    struct Case {
        const char* name;
        bool enabled;
        const char* transport;
        bool registerManifest;
        std::size_t registrations, uploads, heartbeats;
    };
    // Registration and heartbeat need the "service" transport, while the manifest is uploaded with
    // "bot" and "direct" too. `register_manifest` governs the upload alone, and switching commands
    // off stops all three.
    const std::vector<Case> cases = {
        {"commands off", false, "service", true, 0, 0, 0},
        {"bot", true, "bot", true, 0, 1, 0},
        {"direct", true, "direct", true, 0, 1, 0},
        {"manifest upload off", true, "service", false, 1, 0, 1},
        {"relay", true, "service", true, 1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        relay.http().clearRequests();
        config.telegram_commands.enabled = c.enabled;
        config.telegram.transport = c.transport;
        config.telegram_commands.register_manifest = c.registerManifest;
        TelegramClient client(config);
        std::string error;
        EXPECT_TRUE(client.registerAgent(capabilities, manifest, &error)) << error;
        EXPECT_TRUE(client.registerCommandsManifest(manifest, &error)) << error;
        EXPECT_TRUE(client.sendHeartbeat(capabilities, manifest, "online", &error)) << error;
        EXPECT_EQ(relay.requestsTo("/api/v1/agents/register").size(), c.registrations);
        EXPECT_EQ(relay.requestsTo("/api/v1/integrations/int/1/commands/manifest").size(), c.uploads);
        EXPECT_EQ(relay.requestsTo("/api/v1/agents/heartbeat").size(), c.heartbeats);
        // Guards the index below. The row without an upload also comes here: its registration
        // still carries the manifest.
        if (c.registrations > 0) {
            EXPECT_NE(relay.requestsTo("/api/v1/agents/register")[0].body.find("\"commands_manifest\":{"),
                      std::string::npos);
        }
    }
}

TEST_F(RelayAgentTest, FailuresCarryTheRequestError) {
    relay.setRoute("/api/v1/agents/register", {503, "busy", "text/plain"});
    // Status 200 is not enough: a body that is not JSON makes the call fail.
    relay.setRoute("/api/v1/agents/heartbeat", {200, "<html>ok</html>", "text/html"});
    TelegramClient client(config);
    std::string error;
    EXPECT_FALSE(client.registerAgent(capabilities, manifest, &error));
    EXPECT_EQ(error, "HTTP 503: busy");
    EXPECT_FALSE(client.sendHeartbeat(capabilities, manifest, "", &error));
    EXPECT_EQ(error.rfind("invalid JSON response: ", 0), 0u) << error;
    // A manifest of the wrong shape throws, as in `commandsCount`, and does not become a false
    // result with an error text.
    EXPECT_THROW(client.registerAgent(capabilities, json::array(), &error), json::type_error);
    EXPECT_THROW(client.sendHeartbeat(capabilities, json("x"), "", &error), json::type_error);
    // The client is already built, but the address is checked when the request is made, so the new
    // value is refused.
    config.telegram.api_base = "http://relay.example.invalid";
    EXPECT_FALSE(client.registerCommandsManifest(manifest, &error));
    EXPECT_EQ(error, "telegram.api_base must use https://");
}

}  // namespace
}  // namespace kelvo_monitoring
