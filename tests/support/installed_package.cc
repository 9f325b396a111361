#include "support/installed_package.h"

#include <filesystem>

#include "support/child_process.h"

namespace kelvo_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUnshare = "/usr/bin/unshare";

// The directories to cover: those of installedPackagePlaces() that exist, the unit's directory
// only while the agent's unit is in it.
std::vector<std::string> presentPlaces() {
    std::vector<std::string> present;
    std::error_code error;
    for (const std::string& place : installedPackagePlaces()) {
        const bool isUnitDir = place.find("systemd") != std::string::npos;
        const fs::path probe = isUnitDir ? fs::path(place) / "kelvo-monitoring-agent.service" : fs::path(place);
        if (fs::exists(fs::symlink_status(probe, error))) present.push_back(place);
    }
    return present;
}

}  // namespace

const std::vector<std::string>& installedPackagePlaces() {
    static const std::vector<std::string> places = {"/etc/kelvo", "/var/lib/kelvo", "/var/log/kelvo",
                                                    "/lib/systemd/system"};
    return places;
}

std::optional<std::vector<std::string>> withoutInstalledPackage(const std::vector<std::string>& argv) {
    const std::vector<std::string> present = presentPlaces();
    if (present.empty()) return argv;
    // By its full path: the child's PATH may offer only a test's chosen tools.
    const std::string mount = fs::exists("/usr/bin/mount") ? "/usr/bin/mount" : "/bin/mount";
    std::string script;
    for (const std::string& place : present) {
        script += mount + " -t tmpfs kelvo-test '" + place + "' || exit 125; ";
    }
    script += "exec \"$0\" \"$@\"";
    std::vector<std::string> wrapped = {kUnshare, "--mount", "--propagation", "private", "/bin/sh", "-c", script};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    // Whether this machine lets us make the namespace at all (root on Linux); asked once.
    static const bool possible =
        runChild({kUnshare, "--mount", "--propagation", "private", "/bin/true"}).exit_code == 0;
    if (!possible) return std::nullopt;
    return wrapped;
}

}  // namespace kelvo_test
