/*
 * Looks up real tools on the current PATH and uses them to build narrower tool environments. Each
 * lookup has to come before the change that would hide the real tool.
 */
#include "support/tool_path.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace kelvo_test {

namespace {

// The first executable `name` on the current PATH, or "".
std::string findOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty entry would mean the current directory and is skipped.
        if (dir.empty()) continue;
        std::filesystem::path candidate = std::filesystem::path(dir) / name;
        std::error_code ec;
        // Directories can carry the execute bit too, so the file type is checked as well.
        if (std::filesystem::is_regular_file(candidate, ec) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
    }
    return "";
}

}  // namespace

RestrictedPath::RestrictedPath(const std::vector<std::string>& tools) {
    std::filesystem::create_directories(dir());
    for (const std::string& tool : tools) {
        const std::string real = findOnPath(tool);
        // A tool the system lacks is left out silently. A name listed twice throws, as the link
        // already exists.
        if (!real.empty()) std::filesystem::create_symlink(real, dir() + "/" + tool);
    }
    // Set last, because findOnPath reads this variable.
    env_.set("PATH", dir());
}

std::vector<std::string> basicShellTools() {
    return {"id", "timeout", "sed", "sort", "awk", "head", "tail", "cat", "date", "tr", "sleep", "grep"};
}

void addQuickTimeout(FakeTools& tools, int seconds) {
    // Found before the fake is added, so the script does not call itself. With 2 seconds, "-k 5 60
    // sleep 9" becomes "-k 1 2 sleep 9".
    const std::string real = findOnPath("timeout");
    if (real.empty()) throw std::runtime_error("timeout is not installed");
    // Callers pass "-k <grace> <limit> command..."; keep the command only.
    tools.add("timeout", "while [ $# -gt 0 ]; do case $1 in -k) shift 2 ;; -*) shift ;; *) shift; break ;; esac; done\n"
                         "exec " + real + " -k 1 " + std::to_string(seconds) + " \"$@\"\n");
}

}  // namespace kelvo_test
