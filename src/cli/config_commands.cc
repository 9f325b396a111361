#include "cli/config_commands.h"

#include <filesystem>
#include <iostream>
#include <string>

#include "cli/cli_helpers.h"
#include "cli/init_wizard.h"
#include "foundation/command_runner.h"
#include "foundation/config.h"
#include "foundation/config_loader.h"
#include "foundation/config_validator.h"
#include "foundation/config_writer.h"
#include "foundation/default_config.h"
#include "foundation/mirrored_settings.h"
#include "foundation/names.h"

namespace kelvo_monitoring {

namespace fs = std::filesystem;

std::string initHostName() {
    const std::string fromEnv = envOr("HOSTNAME", "");
    if (!fromEnv.empty()) return sanitizeIdentifier(fromEnv);
    const CommandResult result = runCommand({"hostname"});
    if (result.exit_code == 0) {
        std::string name = result.output;
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
        if (!name.empty()) return sanitizeIdentifier(name);
    }
    return "localhost";
}

namespace {

// A configuration outside the default place (the local run's var/config.yaml) keeps every file
// the agent writes beside it: the database (and with it the log, the diagnostic bundles and the
// ledgers), the history wallet key and spool, the relay's service key and pass phrase, and the
// disk write probe's directory. The places are absolute (a relative configuration path is taken
// from the working directory of this call), so that the file names the same files from anywhere.
void placeFilesBeside(AgentConfig& config, const fs::path& path) {
    if (path == fs::path(kDefaultConfigPath)) return;
    const fs::path directory = fs::absolute(path).lexically_normal().parent_path();
    config.storage.local_db = directory / "agent.db";
    config.kvl.wallet_file = directory / "agent.kvl";
    config.kvl.export_dir = directory / "kvl-export";
    config.telegram.service_key_file = directory / "service-key.json";
    config.telegram.service_key_passphrase_file = directory / "service-key.pass";
    config.checks.disk_health.io_probe.test_file_dir = directory / "probe";
}

int writeAndReport(const AgentConfig& config, const fs::path& path) {
    writeConfigYaml(config, path);
    std::cout << "Config written: " << path.string() << "\n";
    return 0;
}

}  // namespace

int runInit(const CliOptions& options) {
    const fs::path& path = options.config_path;
    if (fs::exists(fs::symlink_status(path)) && !options.force) {
        std::cout << "Config already exists: " << path.string() << "\n";
        return 0;
    }
    AgentConfig config = defaultConfig();
    placeFilesBeside(config, path);
    const std::vector<std::string>& args = options.args;
    const std::string hostName = initHostName();
    config.agent.server_name = optionValue(args, "--server-name", hostName, 1);
    config.agent.id = optionValue(args, "--agent-id",
                                  "agent_" + sanitizeIdentifier(config.agent.server_name), 1);
    config.agent.project_id = optionValue(args, "--project-id", config.agent.project_id, 1);
    if (hasFlag(args, "--wizard", 1)) runInitWizard(config);
    return writeAndReport(config, path);
}

int runConfigure(const CliOptions& options) {
    const fs::path& path = options.config_path;
    AgentConfig config = defaultConfig();
    if (fs::exists(path)) {
        config = loadConfig(path);
    } else {
        placeFilesBeside(config, path);
    }
    runInitWizard(config);
    return writeAndReport(config, path);
}

int runConfigValidate(const CliOptions& options) {
    const AgentConfig config = loadConfig(options.config_path);
    // What the load passed over in silence; warnings change neither the output nor the status.
    for (const std::string& warning : configWarnings(options.config_path)) {
        std::cerr << "warning: " << warning << "\n";
    }
    for (const std::string& warning : mirroredSettingWarnings(options.config_path)) {
        std::cerr << "warning: " << warning << "\n";
    }
    for (const std::string& warning : replyLimitWarnings(config)) {
        std::cerr << "warning: " << warning << "\n";
    }
    const std::vector<std::string> problems = validateConfig(config);
    if (problems.empty()) {
        std::cout << "Config OK\n";
        return 0;
    }
    for (const std::string& problem : problems) printErrorMessage(problem);
    return 1;
}

}  // namespace kelvo_monitoring
