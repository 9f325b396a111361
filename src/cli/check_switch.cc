#include "cli/check_switch.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <stdexcept>

#include <yaml-cpp/yaml.h>

#include "foundation/files.h"

namespace kelvo_monitoring {

namespace {

// An exclusive flock on "<config>.lock", held until destruction, so that concurrent edits of the
// configuration run one after another instead of losing each other's changes.
class ConfigEditLock {
public:
    explicit ConfigEditLock(const std::filesystem::path& configPath) {
        const std::string lockPath = configPath.string() + ".lock";
        fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0) fd_ = ::open(lockPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd_ < 0) throw std::runtime_error("cannot write " + configPath.string());
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                ::close(fd_);
                throw std::runtime_error("cannot write " + configPath.string());
            }
        }
    }
    ~ConfigEditLock() { ::close(fd_); }  // closing releases the lock
    ConfigEditLock(const ConfigEditLock&) = delete;
    ConfigEditLock& operator=(const ConfigEditLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace

void writeCheckEnabled(const std::filesystem::path& configPath,
                       const std::vector<std::string>& keyPath, bool enabled) {
    if (keyPath.empty()) return;
    // A status that cannot be read fails before anything else.
    static_cast<void>(std::filesystem::exists(configPath));
    ensureParentDirectory(configPath);
    const ConfigEditLock lock(configPath);  // held across read, change and rename
    YAML::Node root = std::filesystem::exists(configPath) ? YAML::LoadFile(configPath.string())
                                                          : YAML::Node(YAML::NodeType::Map);
    YAML::Node current = root;
    for (std::size_t i = 0; i + 1 < keyPath.size(); ++i) {
        const std::string& key = keyPath[i];
        if (!current[key]) current[key] = YAML::Node(YAML::NodeType::Map);
        YAML::Node child = current[key];
        current.reset(child);
    }
    current[keyPath.back()] = enabled ? "true" : "false";

    std::ostringstream text;
    text << root;
    writeFileAtomic(configPath, text.str(), 0640, true);
}

}  // namespace kelvo_monitoring
