/*
 * Runs the `diag` command over fake docker, journalctl and dmesg tools and a temporary directory,
 * then compares the reply with the manifest that the command wrote to disk. The tests either call
 * handleDiagCommand directly or go through dispatchMonitoringCommand, which also takes the store.
 * A reply carries the bundle's ID, and manifestOf turns that ID into the path of manifest.json
 * under root_dir, so the checks read what was recorded and not just what was said. Config is
 * shared by all calls within one test: a setting changed halfway applies to the later calls, and
 * the bundles pile up in the same root_dir.
 */
#include "commands/diagnostics_command.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "commands/command_dispatcher.h"
#include "diagnostics/diagnostics_test_util.h"
#include "foundation/files.h"
#include "support/fake_tools.h"
#include "support/temp_dir.h"
#include "support/tool_path.h"

namespace kelvo_monitoring {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class DiagnosticsCommand : public ::testing::Test {
protected:
    // The constructor body runs after the members are built, so root's path and the tool directory
    // already exist here. Each test gets a fresh fixture, and changes to config do not leak into
    // the next test.
    DiagnosticsCommand() {
        config.agent.server_name = "web-1";
        // This is the same file that store opens below, so the configuration and the store agree
        // on one database.
        config.storage.local_db = root.file("agent.db");
        // Only the path is set; the directory itself is not created here. The refusal tests rely
        // on this, because they take its absence as proof that no bundle was started.
        config.diagnostics.root_dir = root.path() / "diagnostics";
        config.diagnostics.disk.paths = {root.path().string()};
        // Archiving is off for these five profiles, which is why the ordinary bundle tests expect
        // an empty documents list. The two archive tests switch it back on for quick alone.
        for (DiagnosticsProfileConfig* profile :
             {&config.diagnostics.profiles.quick, &config.diagnostics.profiles.incident,
              &config.diagnostics.profiles.disk, &config.diagnostics.profiles.docker,
              &config.diagnostics.profiles.network}) {
            profile->archive = false;
        }
        tools.addPrinting("docker", "ok");
        tools.addPrinting("journalctl", "all quiet");
        tools.addPrinting("dmesg", "");
    }
    // The confirmed argument fills the command's own field, while a "confirmed" key in the payload
    // is just data. The tests keep the two apart, since only the field counts as a confirmation.
    MonitoringCommand command(const std::string& text, json payload = json::object(), bool confirmed = false) {
        MonitoringCommand c;
        c.command = text;
        c.telegram_user_id = "42";
        c.confirmed = confirmed;
        c.payload = std::move(payload);
        return c;
    }
    // The manifest of the bundle a reply names on its "ID: " line.
    json manifestOf(const CommandReply& reply) {
        const std::size_t at = reply.text.find("ID: ");
        // A reply without an ID gives a null value. Calling value() or at() on it throws in
        // nlohmann::json, so a caller that goes on with such a reply fails instead of passing on
        // empty fields.
        if (at == std::string::npos) return json();
        // The ID runs from just past the four characters of "ID: " to the end of that line. For
        // "ID: diag_x\nStatus", with "ID: " found at position 0 and the line break at 10, the
        // length is 10 - 0 - 4 = 6, giving "diag_x".
        const std::string id = reply.text.substr(at + 4, reply.text.find('\n', at) - at - 4);
        return json::parse(readFile(config.diagnostics.root_dir / id / "manifest.json"));
    }

    // Members are built in the order written and destroyed in reverse. Root has to stand before
    // store, whose initializer asks root for the database path.
    kelvo_test::RestrictedPath path{kelvo_test::shellTools({"tar", "gzip", "zstd", "sha256sum", "split", "find", "du"})};
    kelvo_test::FakeTools tools;
    kelvo_test::TempDir root;
    StateStore store{root.file("agent.db")};
    AgentConfig config;
};

// The table pins how one request is put together from the command text, the payload fields and the
// args list. Periods become relative times, so "2h" is recorded as "-2 hours" and "30m" as "-30
// minutes", while a date such as "2026-12-01" passes unchanged. A trailing "--until" with no value
// after it is not treated as a flag and ends up as the since value.
TEST_F(DiagnosticsCommand, RequestFromTheProfileWordFlagsAndFreeWords) {
    const struct {
        std::string text;
        json payload;
        // Free words mean different things by profile: after docker the word is a container, after
        // network a target, and after disk it is ignored. An explicit "--container api" wins over
        // the free word "web". When the payload's profile field names the profile, as with
        // "DOCKER", the lone args word "web" does not become a container.
        std::string profile, since, until, container, target;
    } cases[] = {
        {"diag", json::object(), "quick", "", "", "", ""},
        {"diag incident 2h", json::object(), "incident", "-2 hours", "", "", ""},
        {"diag incident", {{"period", "1h"}, {"incident_id", "inc_1"}}, "incident", "-1 hours", "", "", ""},
        {"diag incident", {{"args", json::array({"incident", "--since", "2026-12-01"})}}, "incident", "2026-12-01", "",
         "", ""},
        {"diag incident", {{"args", json::array({"incident", "--until"})}}, "incident", "--until", "", "", ""},
        {"diag incident", {{"args", json::array({"incident", "30m", "--until", "now"})}}, "incident", "-30 minutes",
         "now", "", ""},
        {"diag docker", {{"args", json::array({"docker", "web"})}}, "docker", "", "", "web", ""},
        {"diag docker", {{"args", json::array({"docker", "--container", "api", "web"})}}, "docker", "", "", "api", ""},
        {"diag", {{"profile", "DOCKER"}, {"args", json::array({"web"})}}, "docker", "", "", "", ""},
        {"diag disk", {{"args", json::array({"disk", "extra"})}}, "disk", "", "", "", ""},
        {"diag network", {{"text", "network example.org"}}, "network", "", "", "", "example.org"},
        {"", {{"command", "diag quick"}}, "quick", "", "", "", ""},
    };
    for (const auto& c : cases) {
        const CommandReply reply = handleDiagCommand(config, command(c.text, c.payload));
        ASSERT_TRUE(reply.ok) << c.text << " " << c.payload.dump() << ": " << reply.text;
        // Searching backwards from position 0 can match only at the very start, so this is a
        // "begins with" check. The rest of the ID varies from run to run and is left open.
        EXPECT_EQ(reply.text.rfind("🧰 <b>Diagnostic bundle</b>\n\nID: diag_web-1_" + c.profile + "_", 0), 0u)
            << reply.text;
        const json manifest = manifestOf(reply);
        EXPECT_EQ(manifest.value("profile", ""), c.profile) << c.text;
        EXPECT_EQ(manifest.value("since", ""), c.since) << c.text << " " << c.payload.dump();
        EXPECT_EQ(manifest.value("until", ""), c.until) << c.text;
        EXPECT_EQ(manifest.value("container", ""), c.container) << c.text << " " << c.payload.dump();
        EXPECT_EQ(manifest.value("target", ""), c.target) << c.text;
        // The number is the telegram_user_id set by command(), with the kind of requester put in
        // front of it.
        EXPECT_EQ(manifest.value("requested_by", ""), "telegram_user:42");
        EXPECT_EQ(manifest.value("requested_from", ""), "telegram");
        EXPECT_NE(reply.text.find("\nАрхив сохранён локально."), std::string::npos);
        // The inner {"status"} becomes a JSON array with one string, so the button sends args as a
        // list, the same shape the commands in the table use.
        EXPECT_EQ(reply.buttons.at(0).at("payload"),
                  json({{"command", "diag"}, {"args", {"status"}}, {"server_name", "web-1"}}));
        EXPECT_TRUE(reply.documents.empty());
    }
}

// Two separate gates are covered. The first three commands name an admin profile in their text but
// lack the command's own confirmation, and "confirmed" in the payload, as true or as the string
// "true", does not replace it. The next three are confirmed, yet the profile comes from a payload
// field or args instead of the command text, so the confirmation does not carry over to it.
TEST_F(DiagnosticsCommand, AdminProfilesOnlyThroughTheirOwnCommandAndTheRelaysConfirmation) {
    const struct {
        MonitoringCommand command;
        std::string text;
    } cases[] = {
        {command("diag security"), "⚠️ Профиль security требует подтверждения администратора."},
        {command("diag hardware", {{"confirmed", true}}), "⚠️ Профиль hardware требует подтверждения администратора."},
        {command("diag full", {{"confirmed", "true"}, {"confirmed_at", "2026-12-26T10:00:00Z"}}),
         "⚠️ Профиль full требует подтверждения администратора."},
        {command("diag", {{"profile", "security"}}, true),
         "⚠️ profile security is available only through its own command: diag security"},
        {command("diagnostics", {{"args", json::array({"FULL"})}}, true),
         "⚠️ profile full is available only through its own command: diag full"},
        {command("diag quick", {{"subcommand", "hardware"}}, true),
         "⚠️ profile hardware is available only through its own command: diag hardware"},
        {command("diag foo"), "⚠️ unknown diagnostic profile: foo"},
    };
    // In the "diag quick" case the payload's subcommand hardware decides the profile, so the
    // request is judged as hardware and refused, not run as quick.
    for (const auto& c : cases) {
        const CommandReply reply = dispatchMonitoringCommand(config, store, c.command);
        EXPECT_FALSE(reply.ok) << c.command.command;
        EXPECT_EQ(reply.status, "failed");
        EXPECT_EQ(reply.text, c.text) << c.command.command;
    }
    // Checked once after the loop: a single bundle from any of the refused commands would have
    // created this directory.
    EXPECT_FALSE(fs::exists(config.diagnostics.root_dir));
    // The confirmed command of the profile's own entry reaches the bundle builder.
    config.diagnostics.profiles.security.enabled = false;
    // The "disabled" message can only be reached once the confirmation has been accepted, so it
    // proves the gate opened without having to build a security bundle.
    EXPECT_EQ(handleDiagCommand(config, command("diag security", json::object(), true)).text,
              "⚠️ diagnostic profile is disabled: security");
}

// The same confirmation rule applies to profiles that normally run freely, once their setting asks
// for it. A bare "diag" means quick and must be held back as well, or leaving out the profile word
// would get round the setting.
TEST_F(DiagnosticsCommand, AnyProfileAsksForTheRelaysConfirmationWhenItsSettingSaysSo) {
    config.diagnostics.profiles.quick.require_confirmation = true;
    config.diagnostics.profiles.disk.require_confirmation = true;
    for (const MonitoringCommand& unconfirmed :
         {command("diag quick"), command("diag"), command("diag disk", {{"confirmed", true}})}) {
        const CommandReply reply = dispatchMonitoringCommand(config, store, unconfirmed);
        EXPECT_EQ(reply.status, "failed") << unconfirmed.command;
        const std::string profile = unconfirmed.command == "diag disk" ? "disk" : "quick";
        EXPECT_EQ(reply.text, "⚠️ Профиль " + profile + " требует подтверждения администратора.") << unconfirmed.command;
    }
    EXPECT_FALSE(fs::exists(config.diagnostics.root_dir)) << "no bundle";
    // The same command with the field set goes through, which shows that the earlier refusals came
    // from the missing confirmation and not from the profile.
    const CommandReply built = dispatchMonitoringCommand(config, store, command("diag quick", json::object(), true));
    EXPECT_TRUE(built.ok) << built.text;
    EXPECT_EQ(manifestOf(built).at("profile"), "quick");
}

// The order matters: the empty list and the failed download are checked before the first bundle
// exists, and the later checks expect exactly the one bundle built in between.
TEST_F(DiagnosticsCommand, ListCancelAndDownload) {
    const std::string none = "🧰 <b>Diagnostic bundles</b>\n\nПакетов пока нет.\n";
    EXPECT_EQ(handleDiagCommand(config, command("diag list")).text, none);
    EXPECT_EQ(handleDiagCommand(config, command("diag download")).text, "⚠️ diagnostic bundle not found");
    EXPECT_EQ(handleDiagCommand(config, command("diag", {{"subcommand", "Cancel"}})).text,
              "Активного фонового диагностического запуска нет. Текущая реализация выполняет пакет синхронно и "
              "ограничивает команды timeout.");

    const CommandReply built = handleDiagCommand(config, command("diag"));
    const std::string id = manifestOf(built).value("diag_id", "");
    ASSERT_FALSE(id.empty());
    // Upper case is accepted, and "status" gives the same listing as "list". That is what makes
    // the status button on a bundle reply useful.
    for (const char* text : {"DIAG LIST", "diag status"}) {
        MonitoringCommand listed = command(text);
        const CommandReply reply = dispatchMonitoringCommand(config, store, listed);
        EXPECT_EQ(reply.text.rfind("🧰 <b>Diagnostic bundles</b>\n\n<b>" + id + "</b>\nProfile: quick\nStatus: ok\nCreated: ", 0),
                  0u)
            << reply.text;
        EXPECT_NE(reply.text.find("\nSize: "), std::string::npos);
    }
    // The extra word "x" matches no bundle ID, and the reply still describes the one bundle
    // present. With archiving off the archive path is empty and its size is 0 B, so the summary
    // file is the only path offered.
    const CommandReply download = handleDiagCommand(config, command("diag download", {{"args", json::array({"download", "x"})}}));
    EXPECT_EQ(download.text, "🧰 <b>Diagnostic download</b>\n\nID: " + id + "\nArchive: \nSize: 0 B\nSummary: " +
                                 (config.diagnostics.root_dir / id / "summary.md").string() + "\n");
    EXPECT_TRUE(download.documents.empty());
}

TEST_F(DiagnosticsCommand, ArchiveDocumentsOnlyForAnHttpsBase) {
    config.diagnostics.profiles.quick.archive = true;
    // The trailing slash is deliberate: the expected link is this base followed directly by the
    // file name, so the slash must not be doubled.
    config.diagnostics.public_base_url = "https://files.example/d/";
    CommandReply reply = handleDiagCommand(config, command("diag"));
    ASSERT_TRUE(reply.ok) << reply.text;
    const json manifest = manifestOf(reply);
    const fs::path archive = manifest.at("archive").value("path", "");
    ASSERT_FALSE(archive.empty());
    EXPECT_NE(reply.text.find("\nArchive: " + archive.string() + "\nArchive size: "), std::string::npos);
    const json& parts = manifest.at("archive").at("parts");
    // An archive split into parts yields one document for each part; an unsplit one yields a
    // single document whose size comes from the manifest. Which branch runs is decided by the
    // manifest, so the test holds either way.
    if (parts.empty()) {
        EXPECT_EQ(reply.documents, json::array({{{"kind", "url"},
                                                 {"url", "https://files.example/d/" + archive.filename().string()},
                                                 {"filename", archive.filename().string()},
                                                 {"caption", "Diagnostic bundle " + manifest.value("diag_id", "")},
                                                 {"size_bytes", manifest.at("archive").at("size_bytes")}}}));
    } else {
        EXPECT_EQ(reply.documents.size(), parts.size());
    }
    // Each round builds a new archived bundle and changes only the base. Plain http, upper-case
    // "HTTPS" and an empty base all leave the reply without documents.
    for (const char* base : {"http://files.example/d", "HTTPS://files.example/d", ""}) {
        config.diagnostics.public_base_url = base;
        EXPECT_TRUE(handleDiagCommand(config, command("diag")).documents.empty()) << base;
    }
}

TEST_F(DiagnosticsCommand, AFailedArchiveIsAFailedReplyWithTheBundleText) {
    config.diagnostics.profiles.quick.archive = true;
    tools.add("tar", "echo 'tar: write error' >&2\nexit 2\n");
    config.diagnostics.public_base_url = "https://files.example/d/";
    const CommandReply reply = handleDiagCommand(config, command("diag"));
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.status, "failed");
    // The failed reply keeps the usual bundle text, so the reader still gets the ID of the
    // directory that remains. The valid https base shows that the missing documents are due to the
    // failure and not to the configuration.
    EXPECT_EQ(reply.text.rfind("🧰 <b>Diagnostic bundle</b>\n\nID: diag_web-1_quick_", 0), 0u) << reply.text;
    EXPECT_NE(reply.text.find("\nStatus: archive_failed\n"), std::string::npos) << reply.text;
    EXPECT_TRUE(reply.documents.empty());
}

}  // namespace
}  // namespace kelvo_monitoring
