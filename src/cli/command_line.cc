/*
 * Takes one invocation from raw arguments to an exit status. Global options are parsed and applied
 * to the logger first, then help requests are answered, and the rest goes through two dispatch
 * stages. The first stage runs commands that do not use the common configuration load; the second
 * gets the loaded configuration. Standard exceptions from either stage end in runCommandLine,
 * which turns them into a status.
 */
#include "cli/command_line.h"

#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "agent/run_loop.h"
#include "cli/cli_helpers.h"
#include "cli/cli_options.h"
#include "cli/config_commands.h"
#include "cli/diag_commands.h"
#include "cli/doctor_command.h"
#include "cli/local_command.h"
#include "cli/operator_commands.h"
#include "cli/service_key_commands.h"
#include "cli/status_commands.h"
#include "cli/telegram_commands.h"
#include "cli/update_command.h"
#include "cli/usage.h"
#include "foundation/config.h"
#include "foundation/config_loader.h"
#include "foundation/logger.h"

namespace kelvo_monitoring {
namespace {

// Commands that need the loaded configuration.
int dispatchLoaded(const AgentConfig& config, const CliOptions& options) {
    const std::vector<std::string>& args = options.args;
    const std::string& command = args[0];
    if (command == "overview") return runOverviewCommand(config, args);
    if (command == "journal") return runJournalCommand(config, args);
    if (command == "run") return runAgent(config, hasFlag(args, "--once", 1));
    if (command == "status") return runStatusCommand(config, args);
    if (command == "test") return runTestCommand(config, args);
    if (command == "checks") return runChecksCommand(config, options);
    if (command == "incidents") return runIncidentsCommand(config, args);
    if (command == "kvl") return runKvlCommand(config, args);
    // These commands take no arguments here, so further words on the line are dropped and an empty
    // list is passed.
    if (command == "details" || command == "disk" || command == "containers" || command == "capabilities") {
        return runBotCommandFromCli(config, command, {});
    }
    if (command == "check") {
        if (args.size() < 2) return printUsage(1);  // incomplete without the name word
        return runBotCommandFromCli(config, command, {args[1]});
    }
    // The one Telegram command built so far; the others still print the usage text.
    if (command == "telegram") return runTelegramCommand(config, options);
    if (command == "service-key") return runServiceKeyCommand(config, args);
    // runDoctor returns true when something failed, so true maps to exit status 1.
    if (command == "doctor") return runDoctor(config) ? 1 : 0;
    if (command == "diag" || command == "diagnostics") return runDiagCommand(config, args);
    return printUsage(1);
}

int dispatch(const CliOptions& options) {
    const std::vector<std::string>& args = options.args;
    // runCommandLine returns before this call when args is empty, so index 0 exists here and in
    // dispatchLoaded.
    const std::string& command = args[0];
    if (command == "--version" || command == "version") {
        std::cout << versionBlock();
        return 0;
    }
    if (command == "init") return runInit(options);
    if (command == "configure") return runConfigure(options);
    // Other "config" words fall through to the load below and, once that succeeds, end at the
    // usage text with status 1.
    if (command == "config" && args.size() >= 2 && args[1] == "validate") {
        return runConfigValidate(options);
    }
    if (command == "update") return runUpdate(options);

    AgentConfig config = loadConfig(options.config_path);
    // The path is derived from the configured database, so it can be set only after the load, and
    // it is set before the command runs so that its log lines go there.
    setLogFile(logFilePath(config));
    return dispatchLoaded(config, options);
}

}  // namespace

int runCommandLine(int argc, const char* const* argv) {
    const CliOptions options = parseCliOptions(argc, argv);
    setLogJson(options.json_log);
    setLogVerbose(options.verbose);
    if (options.args.empty() || options.args[0] == "help" || options.args[0] == "--help") {
        return printUsage(0);
    }
    // "<command> ... --help" asks for the usage text; nothing of the command runs.
    if (isUsageCommandWord(options.args[0])) {
        for (std::size_t i = 1; i < options.args.size(); ++i) {
            if (options.args[i] == "--help" || options.args[i] == "-h") return printUsage(0);
        }
    }
    int status = 1;
    try {
        status = dispatch(options);
    } catch (const std::filesystem::filesystem_error& error) {
        std::cerr << "ERROR: " << error.what() << "\n";
        status = 4;
    } catch (const std::exception& error) {
        status = printError(error);
    }
    std::cout.flush();
    std::cerr.flush();
    return status;
}

}  // namespace kelvo_monitoring
