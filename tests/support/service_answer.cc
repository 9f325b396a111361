#include "support/service_answer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "foundation/config_writer.h"
#include "foundation/default_config.h"
#include "support/checks_off.h"
#include "support/child_process.h"
#include "support/relay_stand_in.h"
#include "support/temp_dir.h"

namespace kelvo_test {

EnvChanges measuredServiceEnv() {
    EnvChanges env = {{"KELVO_MONITORING_CONFIG", std::nullopt}};
#ifdef __SANITIZE_ADDRESS__
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Appended last because a later sanitizer option overrides an earlier one; options already set
    // by the caller are kept.
    env.emplace_back("ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=0");
#endif
    return env;
}

void expectPeakWithinBound(long peakKib, long baselineKib, const std::string& baseline) {
#ifdef __SANITIZE_ADDRESS__
    EXPECT_LT(peakKib - baselineKib, 32 * 1024) << "growth over " << baseline;
#else
    (void)baselineKib;
    (void)baseline;
    EXPECT_LT(peakKib, 64 * 1024);
#endif
}

ServiceAnswer serviceAnswer(const std::string& program, const std::string& command,
                            const std::vector<std::string>& args,
                            const std::function<void(kelvo_monitoring::AgentConfig&)>& adjust) {
    // Declared before the child process, so the directory and the relay are destroyed after it.
    TempDir dir;
    RelayStandIn relay;
    relay.serveRestApi();
    // The extra brace level makes "commands" an array holding one object.
    const nlohmann::json offered = {{"commands",
                                     {{{"id", "c1"},
                                       {"command", command},
                                       {"payload", {{"command", command}, {"args", args}}},
                                       {"server_name", "web-1"}}}}};
    // Only the first poll offers the command; later polls get an empty list, so it is not handed
    // out again.
    relay.setRouteSequence("/api/v1/commands/poll",
                           {StandInResponse(200, offered.dump()), StandInResponse(200, R"({"commands":[]})")});
    kelvo_monitoring::AgentConfig config = kelvo_monitoring::defaultConfig();
    disableAllChecks(config.checks);
    config.agent.server_name = "web-1";
    config.storage.local_db = dir.file("agent.db");
    config.kvl.enabled = false;
    config.telegram.enabled = true;
    config.telegram.transport = "service";
    config.telegram.api_base = relay.apiBase();
    config.telegram.project_id = "p1";
    config.telegram.integration_id = "i1";
    config.telegram_commands.enabled = true;
    config.telegram_commands.poll_interval_sec = 1;
    if (adjust) adjust(config);
    kelvo_monitoring::writeConfigYaml(config, dir.file("config.yaml"));

    const EnvChanges env = measuredServiceEnv();
    const auto start = std::chrono::steady_clock::now();
    BackgroundChild service({program, "--config", dir.file("config.yaml"), "run"}, env, "", dir.path().string());
    ServiceAnswer answer;
    // 2400 rounds of 100 ms make the four minutes. If the service exits early or never replies,
    // the answer keeps its defaults: empty text and a peak of -1.
    for (int i = 0; i < 2400 && service.running(); ++i) {
        const std::vector<RecordedRequest> replies = relay.requestsTo("/api/v1/commands/c1/reply");
        if (!replies.empty()) {
            // Includes the service's start-up and its wait for the first poll, and can be late by
            // about one 100 ms sleep.
            answer.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            answer.text = nlohmann::json::parse(replies.front().body).value("text", "");
            // Read while the process is still alive, because its memory figures vanish with it.
            answer.peakKib = peakResidentKib(service.pid());
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    service.stop();
    return answer;
}

}  // namespace kelvo_test
