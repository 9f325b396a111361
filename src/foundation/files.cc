#include "foundation/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace kelvo_monitoring {

namespace fs = std::filesystem;

namespace {

// Writes every byte; false on any error (a short write is retried until it fails).
bool writeAll(int fd, const std::string& content) {
    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string randomSuffix() {
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device device;
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
    std::string suffix;
    for (int i = 0; i < 12; ++i) suffix += kAlphabet[pick(device)];
    return suffix;
}

// The file a write to `path` lands on: the target of a symbolic link, else the path itself.
// The file a write through `path` lands in: symbolic links followed one by one, also when the
// last one dangles (its target is then the file to create, as a plain write would). Empty for a
// chain too long to be a real one (a loop).
fs::path writeTarget(const fs::path& path) {
    fs::path current = path;
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(current, ec))) return current;
        const fs::path link = fs::read_symlink(current, ec);
        if (ec) return current;
        current = link.is_absolute() ? link : current.parent_path() / link;
    }
    return {};
}

}  // namespace

void createMissingDirectories(const fs::path& path) {
    // The missing levels, deepest first; each is made with mode 0750 by mkdir itself, so that no
    // directory is ever open to others between its creation and a later mode change, and then set
    // to exactly 0750 (a umask such as 077 narrows what mkdir makes).
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path level = path; !level.empty() && !fs::is_directory(level, ec); level = level.parent_path()) {
        missing.push_back(level);
        if (level.parent_path() == level) break;
    }
    for (auto level = missing.rbegin(); level != missing.rend(); ++level) {
        if (::mkdir(level->c_str(), 0750) == 0) {
            // The directory just made, never a link put in its place.
            const int fd = ::open(level->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                if (::fchmod(fd, 0750) != 0) {
                    // Best effort: the directory is at most as open as 0750.
                }
                ::close(fd);
            }
            continue;
        }
        const int error = errno;
        if (error == EEXIST && fs::is_directory(*level, ec)) continue;  // made meanwhile, or "a/b/" after "a/b"
        throw fs::filesystem_error("cannot create directories", *level, std::error_code(error, std::generic_category()));
    }
}

void ensureDirectory(const fs::path& path) {
    createMissingDirectories(path);
    if (::chmod(path.c_str(), 0750) != 0) {
        // The mode is best effort.
    }
}

void ensureParentDirectory(const fs::path& path) {
    const fs::path parent = path.parent_path();
    if (!parent.empty()) createMissingDirectories(parent);
}

void createFileWithMode(const fs::path& path, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777);
    if (fd < 0) return;
    // The creation mode was narrowed by the umask, never widened; now it is exactly `mode`.
    if (::fchmod(fd, mode & 07777) != 0) {
        // Best effort: the file is at most as open as `mode`.
    }
    ::close(fd);
}

bool isDanglingLink(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec))) return false;
    return !fs::exists(fs::status(path, ec));
}

int openForAppend(const fs::path& path, mode_t mode) {
    createFileWithMode(path, mode);
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
}

void setOwnerOnlyMode(const fs::path& path) {
    if (::chmod(path.c_str(), 0600) != 0) {
        // Ignored by design.
    }
}

void setGroupReadMode(const fs::path& path) {
    if (::chmod(path.c_str(), 0640) != 0) {
        // Ignored by design.
    }
}

std::string readFile(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot read " + path.string());
    std::string content;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            content.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            ::close(fd);
            throw std::runtime_error("cannot read " + path.string());
        }
    }
    ::close(fd);
    return content;
}

void writeFile(const fs::path& path, const std::string& content) {
    ensureParentDirectory(path);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw std::runtime_error("cannot write " + path.string());
    const bool written = writeAll(fd, content);
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) throw std::runtime_error("cannot write " + path.string());
}

void writeFileAtomic(const fs::path& path, const std::string& content, mode_t mode,
                     bool keepExistingModeAndOwner) {
    const std::string failure = "cannot write " + path.string();
    ensureParentDirectory(path);
    const fs::path target = writeTarget(path);
    if (target.empty()) throw std::runtime_error(failure);
    fs::path directory = target.parent_path();
    if (directory.empty()) directory = ".";

    mode_t finalMode = mode & 07777;
    bool keepOwner = false;
    struct stat existing {};
    if (keepExistingModeAndOwner && ::stat(target.c_str(), &existing) == 0) {
        finalMode = existing.st_mode & 07777;
        keepOwner = true;
    }

    fs::path temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        std::string name = ".";
        name += target.filename().string();
        name += ".tmp.";
        name += randomSuffix();
        temporary = directory / name;
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    finalMode & 0777);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) throw std::runtime_error(failure);

    bool ok = true;
    if (keepOwner && ::fchown(fd, existing.st_uid, existing.st_gid) != 0) {
        // Without the right to change the owner, go on only when nothing would change.
        struct stat created {};
        ok = ::fstat(fd, &created) == 0 && created.st_uid == existing.st_uid &&
             created.st_gid == existing.st_gid;
    }
    // The creation mode was narrowed by the umask; set the exact mode (after any owner change,
    // which may clear set-id bits).
    ok = ok && ::fchmod(fd, finalMode) == 0;
    ok = ok && writeAll(fd, content);
    ok = ok && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    ok = ok && closed;
    ok = ok && ::rename(temporary.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(temporary.c_str());
        throw std::runtime_error(failure);
    }
    const int directoryFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directoryFd >= 0) {
        if (::fsync(directoryFd) != 0) {
            // The rename is done; flushing the directory entry is best effort.
        }
        ::close(directoryFd);
    }
}

}  // namespace kelvo_monitoring
