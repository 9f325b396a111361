#pragma once
// The parsed command line and the small argument helpers that every command shares.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace kelvo_monitoring {

struct CliOptions {
    std::filesystem::path config_path;  // KELVO_MONITORING_CONFIG, --config, or the default path
    bool json_log = false;              // --json-log
    bool verbose = false;               // --verbose or --debug
    bool force = false;                 // --force
    bool dry_run = false;               // --dry-run
    std::vector<std::string> args;      // every other word in order; word 0 is the command word
};

// Scans the words after the program name once. The global options are taken out wherever they
// stand; "--config" takes the next word as the path (a later one wins), and as the last word it
// is an ordinary word. Starts from KELVO_MONITORING_CONFIG when it is set and not empty, else from
// the default configuration path. Never throws for any input.
CliOptions parseCliOptions(int argc, const char* const* argv);

// The word after the first occurrence of `option` at an index from `start` on; `fallback` when
// the option is absent or stands last. The value is returned unchanged (also "" or "--x").
std::string optionValue(const std::vector<std::string>& args, const std::string& option,
                        const std::string& fallback, std::size_t start);
// Whether one of the words from `start` on equals `flag`.
bool hasFlag(const std::vector<std::string>& args, const std::string& flag, std::size_t start);

}  // namespace kelvo_monitoring
