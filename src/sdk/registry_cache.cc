/*
 * Stores a registry snapshot as a JSON file and rebuilds it from there. The writer turns the
 * snapshot's URLs back into registry nodes shaped to pass parseRegistrySnapshot, and the reader
 * checks the file, its schema and its age before handing the inner registry to that same parser. A
 * change to the document's form therefore has to suit both sides. Both find the file through
 * cacheLocation, so a different configuration or environment leads to a different file.
 */
#include "sdk/registry_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/json_reading.h"
#include "sdk/endpoint_url.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

// The reader refuses a document with another schema, so a new value here makes existing cache
// files count as absent.
constexpr const char* kCacheSchema = "kelvo.network.registry.cache.v1";
constexpr const char* kCacheFileName = "network-registry-v3.json";

struct CacheLocation {
    fs::path path;
    bool sharedTemp = false;  // the per-user directory inside the shared temporary directory
};

// An unset variable and a blank one both come back empty, so cacheLocation falls through to its
// next choice in either case.
std::string environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : trimSpace(value);
}

CacheLocation cacheLocation(const KelvoConfig& config) {
    const std::string configured = trimSpace(config.registry_cache_path);
    if (!configured.empty()) return {fs::path(configured), false};
    const std::string xdg = environmentValue("XDG_CACHE_HOME");
    if (!xdg.empty()) return {fs::path(xdg) / "kelvo" / "kit" / kCacheFileName, false};
    const std::string home = environmentValue("HOME");
    if (!home.empty()) return {fs::path(home) / ".cache" / "kelvo" / "kit" / kCacheFileName, false};
    // The effective user id in the name keeps users apart in the shared directory, and the flag
    // set below makes prepareDirectory apply its ownership checks.
    const fs::path userDir = fs::temp_directory_path() / ("kelvo-kit-" + std::to_string(geteuid()));
    return {userDir / kCacheFileName, true};
}

// Wall-clock time, because the value is stored and compared by later processes; a steady clock has
// no meaning across restarts.
std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Prepares the directory of the cache file; false when the write must be abandoned.
bool prepareDirectory(const CacheLocation& location) {
    const fs::path dir = location.path.parent_path();
    if (location.sharedTemp) {
        // In a directory that every user can write, only a real directory of our own will do.
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
        // mkdir reports EEXIST for whatever already has this name. lstat does not follow symbolic
        // links, so a link to a directory fails the S_ISDIR test instead of being accepted.
        struct stat st {};
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
        // Narrows a directory that already existed with a wider mode.
        return ::chmod(dir.c_str(), 0700) == 0;
    }
    // The parent is empty for a bare file name such as cache.json; the file then goes to the
    // current directory, whose mode is left alone.
    if (!dir.empty()) {
        // Throws when a directory cannot be made; writeRegistryCache catches that and gives up the
        // write.
        fs::create_directories(dir);
        // A shared directory (sticky bit, like /tmp) named directly as the cache's home keeps its mode.
        if ((fs::status(dir).permissions() & fs::perms::sticky_bit) == fs::perms::none)
            fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    }
    return true;
}

// The fixed members are chosen to get through the node filter of parseRegistrySnapshot: status
// active, protocol 3, and an operational status that is not on its rejected list.
nlohmann::json cacheNode(const std::string& url, const char* type) {
    return nlohmann::json{{"base_url", url}, {"node_type", type}, {"operational_status", "cache_checkpoint"},
                          {"protocol_version", 3}, {"status", "active"}};
}

// Content of a regular file owned by the effective user and writable by nobody else; nothing otherwise.
std::optional<std::string> readOwnFile(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // never wait on a FIFO
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> content;
    // The checks use the open descriptor, so they apply to the very file that is read, even if the
    // path is replaced meanwhile. 022 selects the write bits of group and others: mode 0644
    // passes, 0664 does not.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0) {
        std::string text;
        char buffer[8192];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            // On a read error content stays empty; text is handed over only at end of file, so a
            // partial file is not returned.
            if (n < 0) break;
            if (n == 0) {
                content = std::move(text);
                break;
            }
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return content;
}

// Accepts any JSON number that fits signed 64 bits and cuts off a fraction: 1700000000.9 becomes
// 1700000000.
std::optional<std::int64_t> cachedAtOf(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        const double v = std::trunc(value.get<double>());
        // The limits lie just inside the signed 64-bit range (about 9.223e18), since converting a
        // double beyond it is undefined.
        if (!std::isfinite(v) || v < -9.2e18 || v > 9.2e18) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    return std::nullopt;
}

}  // namespace

fs::path registryCachePath(const KelvoConfig& config) { return cacheLocation(config).path; }

void writeRegistryCache(const KelvoConfig& config, const NetworkRegistrySnapshot& snapshot) {
    if (snapshot.relay_urls.empty()) return;
    // Declared outside the try block so that the handler can remove the temporary file; it stays
    // empty until a name has been chosen.
    std::string tempName;
    try {
        const CacheLocation location = cacheLocation(config);
        if (!prepareDirectory(location)) return;
        const std::int64_t cachedAt = nowSeconds();

        nlohmann::json nodes = nlohmann::json::array();
        for (const std::string& url : snapshot.relay_urls) nodes.push_back(cacheNode(url, "relay"));
        for (const std::string& url : snapshot.storage_urls) nodes.push_back(cacheNode(url, "storage"));
        // The members that parseRegistrySnapshot insists on must all be here. network_id is
        // written in every case, so a snapshot read back has network_declared set whatever it was
        // before.
        const nlohmann::json document{
            {"cached_at", cachedAt},
            {"registry",
             {{"network_id", "morvane"},
              {"nodes", nodes},
              {"protocol_version", 3},
              {"registry", {{"verification_status", "signature_required"}}},
              {"registry_revision", snapshot.registry_revision},
              {"registry_snapshot_hash", snapshot.registry_snapshot_hash}}},
            {"schema", kCacheSchema},
        };

        const auto monotonicNs =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
        // The temporary file sits beside the target because a rename is atomic only within one
        // filesystem. The two clock values make it unlikely that concurrent writers pick the same
        // name.
        tempName = location.path.string() + ".tmp." + std::to_string(cachedAt) + "." + std::to_string(monotonicNs);
        const std::string text = document.dump();
        {
            std::ofstream out;
            // Makes a failed open, write or close throw, so an incomplete file never reaches the
            // rename.
            out.exceptions(std::ofstream::failbit | std::ofstream::badbit);
            out.open(tempName, std::ios::binary | std::ios::trunc);
            out.write(text.data(), static_cast<std::streamsize>(text.size()));
            // Closed explicitly because the destructor would hide an error from the final flush.
            out.close();
        }
        // Set before the rename, so the file does not appear under its final name with a wider
        // mode.
        fs::permissions(tempName, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        std::error_code renameError;
        fs::rename(tempName, location.path, renameError);
        if (renameError) {
            std::error_code ignored;
            fs::remove(tempName, ignored);
        }
    } catch (...) {
        if (!tempName.empty()) {
            std::error_code ignored;
            fs::remove(tempName, ignored);
        }
    }
}

std::optional<NetworkRegistrySnapshot> readRegistryCache(const KelvoConfig& config) {
    try {
        const std::optional<std::string> content = readOwnFile(registryCachePath(config));
        if (!content) return std::nullopt;
        const nlohmann::json document = kelvo_monitoring::readBoundedJson(*content);
        if (!document.is_object()) return std::nullopt;
        const auto schema = document.find("schema");
        if (schema != document.end() && !schema->is_string()) return std::nullopt;
        if (schema == document.end() || schema->get_ref<const std::string&>() != kCacheSchema) return std::nullopt;
        const auto registry = document.find("registry");
        if (registry == document.end() || !registry->is_object()) return std::nullopt;
        const auto cachedAtMember = document.find("cached_at");
        if (cachedAtMember == document.end()) return std::nullopt;
        const std::optional<std::int64_t> cachedAt = cachedAtOf(*cachedAtMember);
        if (!cachedAt) return std::nullopt;

        const std::int64_t now = nowSeconds();
        const std::int64_t maxAgeMs = config.registry_cache_max_age_ms;
        // Up to 60 seconds in the future is tolerated for clock adjustments. The age limit is cut
        // to whole seconds: with 3600000 ms a file 3600 seconds old passes and one of 3601 does
        // not. A limit below 1000 ms would become 0, and it turns the cache off for reading. The
        // range tests on cachedAt come first, so the subtraction cannot overflow.
        if (*cachedAt < 1 || *cachedAt > now + 60 || maxAgeMs < 1000 || now - *cachedAt > maxAgeMs / 1000)
            return std::nullopt;

        // cachedAt is at least 1 here, so the parser keeps it as the observation time and does not
        // substitute the present.
        NetworkRegistrySnapshot snapshot = parseRegistrySnapshot(registry->dump(), *cachedAt);
        // The parser filters the nodes again, so a file that listed relays may still yield none.
        if (snapshot.relay_urls.empty()) return std::nullopt;
        snapshot.from_cache = true;
        return snapshot;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace kelvo
