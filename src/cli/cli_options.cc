/*
 * Splits the words after the program name into global options and the remaining args, which the
 * lookups below then search by index. The caller's start index keeps the command words themselves
 * out of a search.
 */
#include "cli/cli_options.h"

#include "foundation/config.h"
#include "foundation/default_config.h"

namespace kelvo_monitoring {

CliOptions parseCliOptions(int argc, const char* const* argv) {
    CliOptions options;
    options.config_path = envOr("KELVO_MONITORING_CONFIG", kDefaultConfigPath);
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        // The value is consumed unseen, so in "--config --force" the path becomes "--force" and
        // force stays false.
        if (word == "--config" && i + 1 < argc) {
            options.config_path = argv[++i];
        } else if (word == "--json-log") {
            options.json_log = true;
        } else if (word == "--verbose" || word == "--debug") {
            options.verbose = true;
        } else if (word == "--force") {
            options.force = true;
        } else if (word == "--dry-run") {
            options.dry_run = true;
        } else {
            options.args.push_back(word);
        }
    }
    return options;
}

std::string optionValue(const std::vector<std::string>& args, const std::string& option,
                        const std::string& fallback, std::size_t start) {
    // Comparing i + 1 with the size avoids size() - 1, which would wrap round on an empty vector.
    for (std::size_t i = start; i + 1 < args.size(); ++i) {
        if (args[i] == option) return args[i + 1];
    }
    return fallback;
}

bool hasFlag(const std::vector<std::string>& args, const std::string& flag, std::size_t start) {
    for (std::size_t i = start; i < args.size(); ++i) {
        if (args[i] == flag) return true;
    }
    return false;
}

}  // namespace kelvo_monitoring
