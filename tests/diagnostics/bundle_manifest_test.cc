#include "diagnostics/bundle_manifest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/fake_tools.h"
#include "support/temp_dir.h"
#include "support/tool_path.h"
#include "diagnostics/diagnostics_test_util.h"

namespace kelvo_monitoring {
namespace {

namespace fs = std::filesystem;

class BundleManifestTest : public ::testing::Test {
protected:
    BundleManifestTest() {
        config.agent.id = "agent-7";
        config.agent.project_id = "proj";
        config.agent.server_name = "web-1";
        result.diag_id = "diag_web-1_quick_x";
        result.profile = "quick";
        result.status = "ok";
        context.request.redaction = "strict";
        context.request.requested_by = "alice";
        context.redaction_report = {{"mode", "strict"},
                                    {"possible_secret_findings", nlohmann::json::array()},
                                    {"replacements", {{"bearer_tokens", 2}}}};
        context.collectors = nlohmann::json::array(
            {{{"collector", "system"}, {"file", "system/date.txt"}, {"status", "ok"}, {"exit_code", 0},
              {"command", "'date'"}, {"started_at", "t0"}, {"finished_at", "t1"}},
             {{"collector", "docker"}, {"file", "docker/skipped.txt"}, {"status", "skipped"},
              {"reason", "docker command is not installed"}, {"finished_at", "t2"}}});
        // Heuristic probes find nothing unless a test says otherwise.
        tools.addPrinting("journalctl", "all quiet");
        tools.addPrinting("grep", "", 1);
        tools.addPrinting("dmesg", "");
    }

    kelvo_test::RestrictedPath path{kelvo_test::shellTools()};
    kelvo_test::FakeTools tools;
    kelvo_test::TempDir bundle;
    AgentConfig config;
    DiagnosticResult result;
    BundleContext context{config, result, DiagnosticRequest{}, bundle.path()};
};

TEST_F(BundleManifestTest, ManifestHoldsEveryMemberInKeyOrder) {
    context.request.from_telegram = true;
    context.request.target = "example.org";
    const nlohmann::json manifest = writeBundleManifest(result, context);
    std::vector<std::string> keys;
    for (auto it = manifest.begin(); it != manifest.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"agent_id", "archive", "blocked_for_secrets", "collectors", "container",
                                              "created_at", "diag_id", "profile", "project_id", "redaction",
                                              "requested_by", "requested_from", "schema", "server_name", "since",
                                              "status", "target", "until"}));
    EXPECT_EQ(manifest["schema"], "kelvo.monitoring.diagnostic-bundle.v1");
    EXPECT_EQ(manifest["archive"], nlohmann::json({{"parts", nlohmann::json::array()}, {"path", ""}, {"size_bytes", 0}}));
    EXPECT_EQ(manifest["requested_from"], "telegram");
    EXPECT_EQ(manifest["agent_id"], "agent-7");
    EXPECT_EQ(manifest["project_id"], "proj");
    EXPECT_EQ(manifest["target"], "example.org");
    EXPECT_EQ(manifest["collectors"], context.collectors);
    EXPECT_EQ(manifest["redaction"], context.redaction_report);

    result.archive_path = "/d/x.tar.zst";
    result.archive_size_bytes = 3 * 1048576ULL;
    for (int i = 0; i < 3; ++i) {
        result.parts.push_back({"/d/x.tar.zst.part00" + std::to_string(i), 1048576ULL, "h" + std::to_string(i)});
    }
    const std::string text = jsonPrettyText(writeBundleManifest(result, context));
    EXPECT_EQ(text.rfind("{\n  \"agent_id\": \"agent-7\",\n  \"archive\": {\n    \"parts\": [\n      {\n"
                         "        \"path\": \"/d/x.tar.zst.part000\",\n        \"sha256\": \"h0\",\n"
                         "        \"size_bytes\": 1048576\n      },\n",
                         0),
              0u)
        << text;
    EXPECT_EQ(text.substr(text.size() - 14), "\"until\": \"\"\n}\n");
    EXPECT_LT(text.find("part001"), text.find("part002"));
    // Each collector record is written in key order as well.
    EXPECT_LT(text.find("\"collector\": \"system\""), text.find("\"command\": \"'date'\""));
    EXPECT_LT(text.find("\"command\": \"'date'\""), text.find("\"exit_code\": 0"));
}

TEST_F(BundleManifestTest, JsonTextKeepsUtf8AndNeverThrowsOnBrokenBytes) {
    EXPECT_EQ(jsonPrettyText({{"b", 1}, {"a", "caf\xc3\xa9"}}), "{\n  \"a\": \"caf\xc3\xa9\",\n  \"b\": 1\n}\n");
    EXPECT_EQ(jsonPrettyText({{"a", "bad\xff"}}), "{\n  \"a\": \"bad\xef\xbf\xbd\"\n}\n");

    const nlohmann::json value = {{"s", "text"}, {"i", -4}, {"u", 7u}, {"f", 1.5}, {"t", true},
                                  {"n", nullptr}, {"o", nlohmann::json::object()}, {"a", {1}}};
    struct Case {
        const char* key;
        const char* expected;
    } cases[] = {{"s", "text"}, {"i", "-4"}, {"u", "7"}, {"f", "1.500000"}, {"t", "true"},
                 {"n", "dflt"}, {"o", "dflt"}, {"a", "dflt"}, {"missing", "dflt"}};
    for (const Case& c : cases) EXPECT_EQ(jsonMemberText(value, c.key, "dflt"), c.expected) << c.key;
    EXPECT_EQ(jsonMemberText(nlohmann::json::array(), "s", "dflt"), "dflt");
}

TEST(BundleSizeTextTest, UnitsStepByPowersOf1024) {
    const std::uint64_t kib = 1024;
    struct Case {
        std::uint64_t bytes;
        const char* text;
    } cases[] = {{0, "0 B"}, {1023, "1023 B"}, {1536, "1.5 KB"}, {kib * kib, "1.0 MB"},
                 {5 * kib * kib * kib, "5.0 GB"}, {kib * kib * kib * kib * kib, "1024.0 TB"}};
    for (const Case& c : cases) EXPECT_EQ(bundleSizeText(c.bytes), c.text) << c.bytes;
}

TEST(CausePatternTest, AlternativesPiecesAndCase) {
    const CausePattern restartLoop{{{{"failed"}}, {{"restart", "too quickly"}, 1}}, true};
    const CausePattern gateway{{{{" 502 "}}, {{" 504 "}}}, false};
    struct Case {
        const CausePattern* pattern;
        std::string text;
        bool matches;
    } cases[] = {
        {&restartLoop, "unit FAILED", true},
        {&restartLoop, "Start request repeated; restart is too quickly", true},
        {&restartLoop, "restart too quickly", true},
        {&restartLoop, "restarttoo quickly", false},
        {&restartLoop, "restart\ntoo quickly", false},
        {&restartLoop, "too quickly restart", false},
        {&gateway, "GET / 502 12", true},
        {&gateway, "GET / 5024", false},
        {&gateway, "", false},
    };
    for (const Case& c : cases) EXPECT_EQ(causePatternMatches(*c.pattern, c.text), c.matches) << c.text;
}

// A probe over a huge journal searches what its capped read kept: a match within the first 4 MiB is
// found, one after it is not, and the rest of the output is never held.
TEST(CauseProbeTest, SearchesTheFirstPartOfAHugeOutputOnly) {
    kelvo_test::FakeTools tools;
    const CausePattern oom{{{{"out of memory"}}}, true};
    const std::size_t filler = kCauseProbeOutputCapBytes + (8u << 20);
    tools.add("early", "echo 'kernel: Out of memory: Killed process 42'\n" +
                           kelvo_test::FakeTools::largeOutputLine(filler, "filler line") + "\n");
    tools.add("late", kelvo_test::FakeTools::largeOutputLine(filler, "filler line") +
                          "\necho 'kernel: Out of memory: Killed process 42'\n");
    std::vector<std::string> causes;
    appendCauseOnMatch(causes, "early", {"early"}, oom);
    appendCauseOnMatch(causes, "late", {"late"}, oom);
    EXPECT_EQ(causes, std::vector<std::string>{"early"});
}

TEST_F(BundleManifestTest, SummaryListsTheBundleItsCollectorsAndArchive) {
    context.request.since = "-1 hour";
    context.request.container = "web";
    const std::string summary = writeBundleSummary(result, context);
    EXPECT_EQ(summary.rfind("# Diagnostic bundle diag_web-1_quick_x\n\n- Server: web-1\n- Profile: quick\n"
                            "- Status: ok\n- Requested by: alice\n- Created at: ",
                            0),
              0u);
    EXPECT_NE(summary.find("\n- Directory: " + bundle.path().string() + "\n- Since: -1 hour\n- Container: web\n\n"
                           "## Collectors\n\n- system: ok (system/date.txt)\n"
                           "- docker: skipped (docker/skipped.txt) - docker command is not installed\n"),
              std::string::npos)
        << summary;
    EXPECT_EQ(summary.find("- Until: "), std::string::npos);
    EXPECT_EQ(summary.find("- Target: "), std::string::npos);
    EXPECT_NE(summary.find("\n## Redaction\n\n- Mode: strict\n- Possible secrets: not found after redaction\n"),
              std::string::npos);
    EXPECT_EQ(summary.find("## Archive"), std::string::npos);

    result.blocked_for_secrets = true;
    result.archive_path = "/d/x.tar.zst";
    result.archive_size_bytes = 1536;
    result.parts.resize(3);
    const std::string archived = writeBundleSummary(result, context);
    EXPECT_NE(archived.find("- Possible secrets: found, archive is blocked for Telegram sending\n"), std::string::npos);
    const std::string tail = "\n## Archive\n\n- File: /d/x.tar.zst\n- Size: 1.5 KB\n- Parts: 3\n";
    EXPECT_EQ(archived.substr(archived.size() - tail.size()), tail);
}

TEST_F(BundleManifestTest, HeuristicsSearchTheWindowAndNameTheirCauses) {
    const std::string quiet = "- Явных эвристических причин не найдено. Это не доказывает, что причины нет.\n";
    const bool rebootPending = fs::exists("/var/run/reboot-required");
    if (!rebootPending) {
        const std::string summary = writeBundleSummary(result, context);
        EXPECT_NE(summary.find("\n## Возможная причина\n\n" + quiet +
                               "\nЭти пункты являются эвристикой, а не точной причиной.\n"),
                  std::string::npos)
            << summary;
    }

    struct Case {
        std::string profile, since, window;
    } cases[] = {{"incident", "", "-2 hours"}, {"quick", "", "-30 minutes"}, {"incident", "today", "today"}};
    for (const Case& c : cases) {
        kelvo_test::FakeTools probes;
        probes.addRecording("journalctl", "kernel: Out of memory: Killed process 42 (php)");
        probes.addRecording("docker", "web\tExited (137) 2 minutes ago");
        context.request.profile = c.profile;
        context.request.since = c.since;
        const std::string summary = writeBundleSummary(result, context);
        EXPECT_EQ(probes.calls("journalctl"), "[-k][--since][" + c.window + "][--no-pager]\n[--since][" + c.window +
                                                  "][--no-pager]\n[--since][" + c.window + "][--no-pager]\n");
        EXPECT_EQ(probes.calls("docker"), "[ps][-a][--format][{{.Names}}\t{{.Status}}]\n");
        EXPECT_NE(summary.find("\n- OOM killer рядом с падением сервиса\n- container exited/restart loop, возможен OOM "
                               "code 137\n"),
                  std::string::npos)
            << summary;
        EXPECT_EQ(summary.find("kernel panic или segfault"), std::string::npos);
        EXPECT_EQ(summary.find(quiet), std::string::npos);
    }
}

}  // namespace
}  // namespace kelvo_monitoring
