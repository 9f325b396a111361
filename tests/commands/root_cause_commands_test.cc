#include "commands/root_cause_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "commands/command_dispatcher.h"
#include "commands/handler_runner.h"
#include "support/fake_tools.h"
#include "support/service_answer.h"
#include "support/temp_dir.h"
#include "support/tool_path.h"

namespace kelvo_monitoring {
namespace {

using nlohmann::json;

class RootCauseCommands : public ::testing::Test {
protected:
    RootCauseCommands() {
        config.agent.server_name = "web-1";
        // grep never reads the host's logs here: a file operand under /var/log finds nothing, and
        // on standard input it passes every line through.
        tools.add("grep", "case \"$*\" in *' /var/log/'*) exit 1;; esac\nwhile IFS= read -r l; do printf '%s\\n' \"$l\"; done\n");
        // Nor the host's reboot flag: the probes' shell looks for rebootFlag() instead, which only
        // a test that wants it creates.
        tools.add("sh", "if [ \"$1\" = -c ]; then\n"
                        "  exec /bin/sh -c \"$(printf '%s' \"$2\" | /usr/bin/sed 's#/var/run/reboot-required#" +
                            rebootFlag() + "#g')\"\n"
                        "fi\nexec /bin/sh \"$@\"\n");
    }
    std::string rebootFlag() const { return tools.scratch("reboot-required"); }
    // A fake that appends "<name> <args>" to the shared call log, then runs `body`.
    void addRecording(const std::string& name, const std::string& body) {
        tools.add(name, "echo \"" + name + " $*\" >> '" + tools.scratch("calls") + "'\n" + body);
    }
    std::string calls() { return kelvo_test::readText(tools.scratch("calls")); }
    MonitoringCommand whyDown(json payload) {
        MonitoringCommand command;
        command.command = "why down";
        command.payload = std::move(payload);
        return command;
    }

    kelvo_test::RestrictedPath path{{"sh", "timeout", "echo", "grep", "tail", "printf", "head", "tr", "yes"}};
    kelvo_test::FakeTools tools;
    AgentConfig config;
};

TEST_F(RootCauseCommands, WhyDownListsTheHintsOfMatchingProbes) {
    addRecording("journalctl",
                 "case \"$1\" in -k) echo 'Out of memory: Killed process 812 (php)';;\n"
                 "*) echo 'kernel: php[1]: segfault at 0'; echo 'nginx.service: Start request repeated too quickly.';; esac\n");
    addRecording("df", "echo '/dev/sda1 ext4 20G 20G 0 100% /'\n");
    addRecording("docker", "printf 'web\\tExited (137) 2 minutes ago\\n'\n");
    addRecording("dmesg", "echo 'ata1.00: failed command: READ FPDMA'\n");
    std::ofstream(rebootFlag()) << "*** System restart required ***\n";
    const CommandReply reply = handleWhyDownCommand(config, whyDown({{"period", "2h"}}));
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.text,
              "🧭 <b>Возможная причина</b>\n\n- OOM killer рядом с инцидентом\n"
              "- kernel panic или segfault в системном журнале\n- service failed / restart loop\n"
              "- disk full или inode full\n- container exited/restart loop, возможен код 137/OOM\n"
              "- apt upgrade или reboot required рядом с инцидентом\n"
              "- SMART/RAID hardware warnings\n\nЭто эвристика, не точная причина. Для архива: diag incident 2h\n");
    EXPECT_EQ(calls(),
              "journalctl -k --since -2 hours --no-pager\njournalctl --since -2 hours --no-pager\n"
              "journalctl --since -2 hours --no-pager\ndf -hT\ndf -ih\ndocker ps -a --format {{.Names}}\t{{.Status}}\n"
              "dmesg \n");
    EXPECT_EQ(reply.buttons.at(0).at("payload").at("command"), "why down");
}

TEST_F(RootCauseCommands, WhyDownWithoutHintsAndWithFailingProbes) {
    addRecording("journalctl", "echo 'Failed: unknown time'; exit 1\n");
    const struct {
        json payload;
        std::string period;
        std::string since;
    } cases[] = {
        {json::object(), "1h", "-1 hours"},
        {{{"since", "30m"}}, "30m", "-30 minutes"},
        {{{"args", json::array({"yesterday<"})}}, "yesterday<", "yesterday<"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(tools.scratch("calls"));
        const CommandReply reply = handleWhyDownCommand(config, whyDown(c.payload));
        const std::string shown = c.period == "yesterday<" ? "yesterday&lt;" : c.period;
        EXPECT_EQ(reply.text, "🧭 <b>Возможная причина</b>\n\nЯвных эвристических причин за период " + shown +
                                  " не найдено.\n\nЭто эвристика, не точная причина. Для архива: diag incident " +
                                  shown + "\n");
        // No docker on the path: its probe is left out.
        EXPECT_EQ(calls(), "journalctl -k --since " + c.since + " --no-pager\njournalctl --since " + c.since +
                               " --no-pager\njournalctl --since " + c.since + " --no-pager\n");
    }
}

TEST_F(RootCauseCommands, WhyDownSearchesTheKeptOutputAndSaysItWasCut) {
    // The kernel journal's match lies past the cap, the system journal's within it, followed by one
    // line as long as the cap that makes a backtracking "restart.+too quickly" search quadratic.
    const std::string filler = kelvo_test::FakeTools::largeOutputLine(kHandlerOutputCapBytes) + "; echo\n";
    const std::string restarts =
        "yes restart 2>/dev/null | tr -d '\\n' | head -c " + std::to_string(kHandlerOutputCapBytes) + "\n";
    tools.add("journalctl", "case \"$1\" in -k) " + filler + " echo 'Out of memory: Killed process 812';;\n"
                            "*) echo 'kernel: php[1]: segfault at 0'; " + restarts + ";; esac\n");
    const CommandReply reply = handleWhyDownCommand(config, whyDown({{"period", "3650d"}}));
    EXPECT_EQ(reply.text,
              "🧭 <b>Возможная причина</b>\n\n- kernel panic или segfault в системном журнале\n[output truncated]\n"
              "\nЭто эвристика, не точная причина. Для архива: diag incident 3650d\n");
}

// The service answering `why down 3650d` over the fake tools in place.
kelvo_test::ServiceAnswer whyDownInTheService() {
    return kelvo_test::serviceAnswer(KELVO_BINARY_DIR "/src/cli/kelvo-monitoring-agent", "why down", {"3650d"});
}

// 96 MiB of journal for a ten-year period, three times what the service may grow by: the reply
// comes within the probes' time limits (each journal probe still finds its first line), and the
// service's memory stays small. In a sanitizer build the absolute figure is inflated by shadow
// memory, so there the growth over a run of the same binary with a small journal is bounded
// instead. The journal is small enough that each probe reads it in a fraction of its 15 s limit
// with 20 copies of this test side by side.
TEST_F(RootCauseCommands, WhyDownOverAHugeJournalAnswersInTimeAndInLittleMemory) {
    const std::string firstLines =
        "case \"$1\" in -k) echo 'Out of memory: Killed process 812 (php)';;\n"
        "*) echo 'kernel: php[1]: segfault at 0'; echo 'nginx.service: Failed with result exit-code.';; esac\n";
    tools.add("journalctl", firstLines);
    const kelvo_test::ServiceAnswer small = whyDownInTheService();
    tools.add("journalctl", firstLines + kelvo_test::FakeTools::largeOutputLine(
                                             96 * 1024 * 1024,
                                             "Dec 27 01:02:03 web-1 systemd[1]: Started Session 42 of user root."));
    const kelvo_test::ServiceAnswer huge = whyDownInTheService();
    std::cout << "why down 3650d: small journal " << small.seconds << " s, peak " << small.peakKib / 1024.0
              << " MiB; 96 MiB journal " << huge.seconds << " s, peak " << huge.peakKib / 1024.0 << " MiB\n";

    for (const kelvo_test::ServiceAnswer* answer : {&small, &huge}) {
        EXPECT_NE(answer->text.find("- OOM killer рядом с инцидентом\n"), std::string::npos) << answer->text;
        EXPECT_NE(answer->text.find("- kernel panic или segfault в системном журнале\n"), std::string::npos)
            << answer->text;
        EXPECT_NE(answer->text.find("- service failed / restart loop\n"), std::string::npos) << answer->text;
        EXPECT_GT(answer->peakKib, 0);
    }
    EXPECT_EQ(small.text.find("[output truncated]"), std::string::npos) << small.text;
    EXPECT_NE(huge.text.find("\n[output truncated]\n"), std::string::npos) << huge.text;
    // The journal probes' limits are 15 s each (a probe cut at its limit finds no hint above); the
    // fault took minutes. The whole answer takes seconds, 40 s on a machine loaded six times over.
    EXPECT_LT(huge.seconds, 120.0) << huge.text;
    kelvo_test::expectPeakWithinBound(huge.peakKib, small.peakKib, "the small journal's run");
}

TEST_F(RootCauseCommands, ThreatsShowsEachSectionRedacted) {
    tools.add("awk", "echo 'root:0:/bin/bash'\n");
    tools.add("getent", "echo 'sudo:x:27:alice'; echo 'DB_PASSWORD=x'\n");
    tools.add("ss", "echo 'tcp LISTEN 0 128 *:22 <sshd>'\n");
    tools.add("head", "while IFS= read -r l; do printf '%s\\n' \"$l\"; done\n");
    tools.add("ls", "exit 2\n");
    tools.add("systemctl", "echo 'NEXT LEFT UNIT'\n");
    const CommandReply reply = handleThreatsCommand(config);
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.text,
              "🛡 <b>Быстрый обзор подозрительного</b>\n\n<b>Пользователи с shell:</b>\n<pre>root:0:/bin/bash</pre>\n"
              "<b>Sudo groups:</b>\n<pre>sudo:x:27:alice\n[redacted secret line]</pre>\n"
              "<b>Failed SSH/auth:</b>\n<pre></pre>\n"
              "<b>Listening ports:</b>\n<pre>tcp LISTEN 0 128 *:22 &lt;sshd&gt;</pre>\n"
              "<b>Cron/timers:</b>\n<pre>NEXT LEFT UNIT</pre>\n"
              "Это не антивирус и не полная forensic-проверка. Для архива: diag security\n");

    tools.addMissing("awk");
    const std::string withoutAwk = handleThreatsCommand(config).text;
    EXPECT_NE(withoutAwk.find("<b>Пользователи с shell:</b>\n<pre>sh: 1: awk: not found</pre>\n"), std::string::npos)
        << withoutAwk;
}

TEST_F(RootCauseCommands, SmartProbesEachScannedDevice) {
    EXPECT_EQ(handleSmartCommand(config).text, "SMART: skipped, smartctl not installed");

    addRecording("smartctl",
                 "case \"$*\" in\n"
                 "  --scan) printf '/dev/sda -d sat # /dev/sda [SAT], ATA device\\n/dev/nvme0 -d nvme # /dev/nvme0\\n"
                 "/dev\\n' ;;\n"
                 "  *sda) echo 'SMART overall-health self-assessment test result: PASSED' ;;\n"
                 "  *) echo \"Smartctl open device: $3 failed: <denied>\"; exit 2 ;;\n"
                 "esac\n");
    CommandReply reply = handleSmartCommand(config);
    EXPECT_EQ(reply.text,
              "💽 <b>SMART</b>\n\n<b>/dev/sda</b>\n<pre>SMART overall-health self-assessment test result: PASSED</pre>\n"
              "<b>/dev/nvme0</b>\n<pre>Smartctl open device: /dev/nvme0 failed: &lt;denied&gt;</pre>\n");
    EXPECT_EQ(calls(), "smartctl --scan\nsmartctl -H -A /dev/sda\nsmartctl -H -A /dev/nvme0\n");

    tools.add("smartctl", "exit 0\n");
    EXPECT_EQ(handleSmartCommand(config).text, "💽 <b>SMART</b>\n\n<pre>No SMART devices found</pre>");
    tools.add("smartctl", "[ \"$1\" = --scan ] && { echo 'scan failed token=1'; exit 1; }\nexit 0\n");
    EXPECT_EQ(handleSmartCommand(config).text, "💽 <b>SMART</b>\n\n<pre>[redacted secret line]</pre>");
    tools.add("smartctl", "echo '# only comments'; echo ' -d sat'\n");
    EXPECT_EQ(handleSmartCommand(config).text, "💽 <b>SMART</b>\n\n");
}

}  // namespace
}  // namespace kelvo_monitoring
