/*
 * Exercises the on-disk cache of the network registry: where it lives, how it is written, and when
 * a file found there is accepted. The writer turns a snapshot into a stamped JSON document and
 * puts it in place by a rename; the reader gives back a snapshot or nothing, depending on the
 * file's owner, mode, stamp and content. Neither reports trouble to its caller, so the tests judge
 * a refused write by what is left on disk and a refused read by the missing snapshot. Each test
 * works in its own temporary directory, reached through the configured path or through environment
 * variables.
 */
#include "sdk/registry_cache.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using kelvo_test::readText;
using kelvo_test::ScopedEnv;
using kelvo_test::TempDir;

// 64 lower-case hex digits, a form the registry parser hands back unchanged.
const std::string kHash = "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789";

std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Uses lstat so that a symbolic link is reported as itself and not as its target. The mask 07777
// keeps the sticky bit along with the permission bits, which the 01777 comparisons need. If lstat
// fails, the test is marked failed and 0 comes back from the zeroed struct.
unsigned modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The URLs already carry their final slashes, so a snapshot read back can be compared with this
// one directly. The revision and the hash are the other values that must survive the round trip.
NetworkRegistrySnapshot sampleSnapshot() {
    NetworkRegistrySnapshot snapshot;
    snapshot.registry_revision = 9;
    snapshot.registry_snapshot_hash = kHash;
    snapshot.relay_urls = {"https://r1/", "http://127.0.0.1:7/"};
    snapshot.storage_urls = {"wss://s1/ws/"};
    return snapshot;
}

// A cache document as the writer makes it, with the given stamp.
json cacheDocument(json cachedAt, json registry = nullptr) {
    // Null stands for "use the default registry", which has one active relay and is therefore
    // enough for a successful read.
    if (registry.is_null()) {
        registry = {{"network_id", "morvane"},
                    {"nodes", json::array({{{"base_url", "https://r1/"}, {"node_type", "relay"}, {"status", "active"}}})},
                    {"registry_revision", 3},
                    {"registry_snapshot_hash", kHash}};
    }
    return json{{"cached_at", std::move(cachedAt)}, {"registry", std::move(registry)}, {"schema", "kelvo.network.registry.cache.v1"}};
}

// Gives a foreign owner for the ownership checks, or nothing if the system has no such account.
// The uid is copied out because getpwnam returns storage that a later call may overwrite.
std::optional<uid_t> nobodyUid() {
    const passwd* entry = ::getpwnam("nobody");
    if (entry == nullptr) return std::nullopt;
    return entry->pw_uid;
}

TEST(RegistryCacheTest, WritesAtomicallyAndReadsBackWhileFresh) {
    TempDir dir;
    fs::create_directories(dir.path() / "net");
    // Starts wider than the writer allows, so that 0700 further down proves the directory was
    // tightened. Setting the mode explicitly makes the start independent of the umask.
    fs::permissions(dir.path() / "net", fs::perms(0755), fs::perm_options::replace);
    KelvoConfig config;
    const fs::path path = dir.path() / "net" / "cache.json";
    // Surrounding blanks and the newline must be stripped before the path is used.
    config.registry_cache_path = "  " + path.string() + " \n";
    EXPECT_EQ(registryCachePath(config), path);

    // The clock is read on both sides of the write, since the exact second of the stamp cannot be
    // known; it must lie between the two.
    const std::int64_t before = nowSeconds();
    writeRegistryCache(config, sampleSnapshot());
    const std::int64_t after = nowSeconds();

    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(path.parent_path()), 0700u);
    // A single entry named cache.json shows that the temporary file used for the write is gone.
    int entries = 0;
    for (const auto& entry : fs::directory_iterator(path.parent_path())) {
        ++entries;
        EXPECT_EQ(entry.path().filename(), "cache.json");
    }
    EXPECT_EQ(entries, 1);

    const std::string text = readText(path.string());
    const json document = json::parse(text);
    const std::int64_t cachedAt = document.at("cached_at").get<std::int64_t>();
    EXPECT_GE(cachedAt, before);
    EXPECT_LE(cachedAt, after);
    // The tail shared by both relay nodes. The reader must accept the "cache_checkpoint" status
    // written here, or the cache could not be read back.
    const std::string node = R"(,"node_type":"relay","operational_status":"cache_checkpoint","protocol_version":3,"status":"active"})";
    // Compares the whole text, which fixes the compact form, the alphabetical key order and relays
    // before storage nodes. Changing a field in the writer means changing this string.
    EXPECT_EQ(text, "{\"cached_at\":" + std::to_string(cachedAt) +
                        R"(,"registry":{"network_id":"morvane","nodes":[{"base_url":"https://r1/")" + node +
                        R"(,{"base_url":"http://127.0.0.1:7/")" + node +
                        R"(,{"base_url":"wss://s1/ws/","node_type":"storage","operational_status":"cache_checkpoint","protocol_version":3,"status":"active"}],)"
                        R"("protocol_version":3,"registry":{"verification_status":"signature_required"},"registry_revision":9,)"
                        R"("registry_snapshot_hash":")" + kHash + R"("},"schema":"kelvo.network.registry.cache.v1"})");

    const auto cached = readRegistryCache(config);
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(cached->registry_revision, 9);
    EXPECT_EQ(cached->registry_snapshot_hash, kHash);
    EXPECT_EQ(cached->relay_urls, sampleSnapshot().relay_urls);
    EXPECT_EQ(cached->storage_urls, sampleSnapshot().storage_urls);
    // sampleSnapshot does not set this flag; it becomes true on reading because the written
    // document carries a network_id.
    EXPECT_TRUE(cached->network_declared);
    EXPECT_TRUE(cached->from_cache);
    // The observation time is the stamp in the file, not the moment of reading, so a cached
    // snapshot keeps its real age.
    EXPECT_EQ(cached->observed_at, cachedAt);
}

TEST(RegistryCacheTest, WriterLeavesNothingBehindWhenItCannotFinish) {
    TempDir dir;
    KelvoConfig config;
    config.registry_cache_path = dir.file("cache.json");
    const std::string old = dir.write("cache.json", "old", 0600);

    NetworkRegistrySnapshot storageOnly = sampleSnapshot();
    // A snapshot without relays must not replace an existing file. The reader would turn such a
    // document down anyway, as MalformedFilesGiveNoSnapshot shows.
    storageOnly.relay_urls.clear();
    writeRegistryCache(config, storageOnly);
    EXPECT_EQ(readText(old), "old");

    // The path names a directory: the rename fails, the temporary file goes away, nothing is raised.
    fs::create_directories(dir.path() / "taken" / "inner");
    config.registry_cache_path = (dir.path() / "taken").string();
    writeRegistryCache(config, sampleSnapshot());
    EXPECT_TRUE(fs::is_directory(dir.path() / "taken"));
    // Counted now, before the blocks below add more entries to this directory. A third entry would
    // be a leftover temporary file.
    int entries = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 2);  // cache.json and taken

    // A shared directory named directly keeps its mode; the file is written all the same.
    fs::create_directories(dir.path() / "shared");
    // Sticky and world-writable, as /tmp usually is. The plain 0755 directory in the previous test
    // was narrowed to 0700; this one has to stay open to its other users.
    fs::permissions(dir.path() / "shared", fs::perms(01777), fs::perm_options::replace);
    config.registry_cache_path = (dir.path() / "shared" / "cache.json").string();
    writeRegistryCache(config, sampleSnapshot());
    EXPECT_EQ(modeOf(dir.path() / "shared"), 01777u);
    EXPECT_EQ(modeOf(dir.path() / "shared" / "cache.json"), 0600u);

    // A FIFO where the file should be is not waited on.
    ASSERT_EQ(::mkfifo(dir.file("fifo.json").c_str(), 0600), 0);
    config.registry_cache_path = dir.file("fifo.json");
    EXPECT_FALSE(readRegistryCache(config).has_value());

    // A file standing where the directory must be: nothing is created.
    config.registry_cache_path = (dir.path() / "cache.json" / "sub.json").string();
    writeRegistryCache(config, sampleSnapshot());
    // The file is still a regular one with its first content, so none of the attempts in this test
    // replaced it.
    EXPECT_EQ(readText(old), "old");
}

TEST(RegistryCacheTest, FreshnessWindow) {
    TempDir dir;
    KelvoConfig config;
    config.registry_cache_path = dir.file("cache.json");
    // Stamps are written relative to the current second; a case whose second changed while it ran
    // is run again, so the windows' edges are tested exactly.
    struct Case {
        const char* label;
        // A function instead of a value, because the stamp has to be computed again from the
        // current second on each attempt.
        std::function<json(std::int64_t now)> cachedAt;
        // Milliseconds, while the stamps are whole seconds.
        std::int64_t maxAgeMs;
        bool fresh;
    };
    // The offset is captured by value, since the returned function outlives this call.
    const auto at = [](std::int64_t offset) { return [offset](std::int64_t now) { return json(now + offset); }; };
    const auto fixed = [](json value) { return [value](std::int64_t) { return value; }; };
    // 172800000 ms is 48 hours, so 47 hours passes and 49 does not. A maximum age of 999 ms
    // accepts nothing, not even a stamp of the same second, while 1000 ms accepts an age of 0.
    // Stamps up to 60 s ahead of the clock are tolerated and 61 s is too far. Zero, negative and
    // text stamps are refused whatever the window.
    const Case cases[] = {
        {"just written, default age", at(0), 172800000, true},
        {"47 hours old", at(-47 * 3600), 172800000, true},
        {"49 hours old", at(-49 * 3600), 172800000, false},
        {"max age 999 ms", at(0), 999, false},
        {"max age 1000 ms, 1 s window", at(0), 1000, true},
        {"max age 1000 ms, 5 s old", at(-5), 1000, false},
        {"zero max age", at(0), 0, false},
        {"negative max age", at(0), -5000, false},
        {"60 s in the future", at(60), 172800000, true},
        {"61 s in the future", at(61), 172800000, false},
        {"zero stamp", fixed(0), 172800000, false},
        {"negative stamp", fixed(-10), 172800000, false},
        {"floating stamp truncated", [](std::int64_t now) { return json(static_cast<double>(now) + 0.75); },
         172800000, true},
        {"text stamp", [](std::int64_t now) { return json(std::to_string(now)); }, 172800000, false},
    };
    for (const Case& c : cases) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            const std::int64_t now = nowSeconds();
            const json stamp = c.cachedAt(now);
            dir.write("cache.json", cacheDocument(stamp).dump(), 0600);
            config.registry_cache_max_age_ms = c.maxAgeMs;
            const auto cached = readRegistryCache(config);
            // If the second changed, the reader may have seen another age than intended: a stamp
            // 61 s ahead would be 60 s ahead and pass. Such a result is thrown away before it is
            // checked.
            if (nowSeconds() != now) continue;
            EXPECT_EQ(cached.has_value(), c.fresh) << c.label;
            // The stamp was now + 0.75, so equality with now shows that the fraction is cut off
            // and not rounded up.
            if (cached && stamp.is_number_float()) {
                EXPECT_EQ(cached->observed_at, now) << c.label;
            }
            break;
        }
    }
}

TEST(RegistryCacheTest, MalformedFilesGiveNoSnapshot) {
    TempDir dir;
    KelvoConfig config;
    config.registry_cache_path = dir.file("cache.json");
    // The stamp is fresh in every document that has one, so age cannot be the reason for a
    // refusal.
    const std::int64_t now = nowSeconds();
    json otherSchema = cacheDocument(now);
    otherSchema["schema"] = "kelvo.network.registry.cache.v2";
    json noSchema = cacheDocument(now);
    noSchema.erase("schema");
    json numericSchema = cacheDocument(now);
    numericSchema["schema"] = 1;
    json noStamp = cacheDocument(now);
    noStamp.erase("cached_at");
    // Well formed, but without a relay, and a snapshot without relays is of no use as a cache.
    const json storageOnly = cacheDocument(
        now, {{"nodes", json::array({{{"base_url", "wss://s/ws/"}, {"node_type", "storage"}, {"status", "active"}}})},
              {"registry_revision", 1},
              {"registry_snapshot_hash", kHash}});
    const json foreign = cacheDocument(
        now, {{"network_id", "elsewhere"}, {"nodes", json::array()}, {"registry_revision", 1}, {"registry_snapshot_hash", kHash}});
    const std::string cases[] = {
        otherSchema.dump(),
        noSchema.dump(),
        numericSchema.dump(),
        noStamp.dump(),
        cacheDocument(now, "registry as text").dump(),
        storageOnly.dump(),
        foreign.dump(),
        cacheDocument(now).dump() + " trailing",
        "[]",
        "",
        "{",
    };
    for (const std::string& text : cases) {
        dir.write("cache.json", text, 0600);
        EXPECT_FALSE(readRegistryCache(config).has_value()) << text;
    }
    // The undamaged document in the same place is accepted, which shows that the refusals above
    // came from the content and not from the path or the mode.
    dir.write("cache.json", cacheDocument(now).dump(), 0600);
    EXPECT_TRUE(readRegistryCache(config).has_value());
    config.registry_cache_path = dir.file("absent.json");
    EXPECT_FALSE(readRegistryCache(config).has_value());
}

// A cache file that someone else could have written is not trusted.
TEST(RegistryCacheTest, OnlyOwnUnsharedFilesAreRead) {
    TempDir dir;
    KelvoConfig config;
    config.registry_cache_path = dir.file("cache.json");
    const std::string text = cacheDocument(nowSeconds()).dump();
    // Reading by others is acceptable and so is a file its owner cannot write. What matters is
    // that nobody else has write permission.
    for (unsigned mode : {0600u, 0644u, 0400u}) {
        // The old file is removed first because one left at 0400 cannot be opened for writing by
        // an ordinary user.
        fs::remove(dir.file("cache.json"));
        dir.write("cache.json", text, mode);
        ::chmod(dir.file("cache.json").c_str(), mode);
        EXPECT_TRUE(readRegistryCache(config).has_value()) << std::oct << mode;
    }
    // Group write, other write, and both.
    for (unsigned mode : {0620u, 0602u, 0666u}) {
        fs::remove(dir.file("cache.json"));
        // The chmod that follows sets the exact bits, since the umask can cut a mode given at
        // creation. Under 022, 0620 would shrink to 0600 and the file would rightly be accepted.
        dir.write("cache.json", text, mode);
        ::chmod(dir.file("cache.json").c_str(), mode);
        EXPECT_FALSE(readRegistryCache(config).has_value()) << std::oct << mode;
    }
    // Only root may give a file away, so other users skip this part. Root could open the file
    // regardless of its mode, so the refusal has to come from the owner check. The group argument
    // -1 leaves the group as it is.
    if (::geteuid() == 0) {
        const auto nobody = nobodyUid();
        ASSERT_TRUE(nobody.has_value());
        fs::remove(dir.file("cache.json"));
        dir.write("cache.json", text, 0600);
        ASSERT_EQ(::chown(dir.file("cache.json").c_str(), *nobody, static_cast<gid_t>(-1)), 0);
        EXPECT_FALSE(readRegistryCache(config).has_value());
    }
}

TEST(RegistryCacheTest, LocationRules) {
    TempDir dir;
    ScopedEnv env;
    KelvoConfig config;
    // XDG_CACHE_HOME comes before HOME, and the blanks around its value are stripped.
    env.set("XDG_CACHE_HOME", " " + dir.file("xdg") + " ");
    env.set("HOME", dir.file("home"));
    EXPECT_EQ(registryCachePath(config), dir.path() / "xdg" / "kelvo" / "kit" / "network-registry-v3.json");
    // A value of blanks counts as not set, so the path moves on to .cache under HOME. The same
    // holds for the blank configured path below.
    env.set("XDG_CACHE_HOME", " \t ");
    EXPECT_EQ(registryCachePath(config), dir.path() / "home" / ".cache" / "kelvo" / "kit" / "network-registry-v3.json");
    config.registry_cache_path = " \n";
    EXPECT_EQ(registryCachePath(config), dir.path() / "home" / ".cache" / "kelvo" / "kit" / "network-registry-v3.json");

    // The XDG and HOME locations create the directory chain and close the last directory to its owner.
    writeRegistryCache(config, sampleSnapshot());
    EXPECT_EQ(modeOf(dir.path() / "home" / ".cache" / "kelvo" / "kit"), 0700u);
    EXPECT_EQ(modeOf(dir.path() / "home" / ".cache" / "kelvo" / "kit" / "network-registry-v3.json"), 0600u);
    EXPECT_TRUE(readRegistryCache(config).has_value());
}

// Without a configured path or a home, the cache lives in a per-user directory (0700) inside the
// shared temporary directory; a directory there that is not our own is never used.
TEST(RegistryCacheTest, SharedTemporaryDirectoryFallback) {
    TempDir dir;
    ScopedEnv env;
    env.unset("XDG_CACHE_HOME");
    env.set("HOME", "  ");
    // Points the fallback into the test's own directory, which the next line gives the mode of a
    // typical /tmp.
    env.set("TMPDIR", dir.path().string());
    fs::permissions(dir.path(), fs::perms(01777), fs::perm_options::replace);
    const KelvoConfig config;
    const fs::path userDir = dir.path() / ("kelvo-kit-" + std::to_string(::geteuid()));
    EXPECT_EQ(registryCachePath(config), userDir / "network-registry-v3.json");

    writeRegistryCache(config, sampleSnapshot());
    EXPECT_EQ(modeOf(userDir), 0700u);
    EXPECT_EQ(modeOf(userDir / "network-registry-v3.json"), 0600u);
    // The per-user directory is closed to others, but its shared parent must keep its mode.
    EXPECT_EQ(modeOf(dir.path()), 01777u);
    EXPECT_TRUE(readRegistryCache(config).has_value());

    // A symbolic link planted where the per-user directory belongs is not followed.
    fs::remove_all(userDir);
    fs::create_directories(dir.path() / "elsewhere");
    // The target belongs to the same user and is writable, so the link itself is the only reason
    // to refuse.
    fs::create_directory_symlink(dir.path() / "elsewhere", userDir);
    writeRegistryCache(config, sampleSnapshot());
    EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
    EXPECT_FALSE(readRegistryCache(config).has_value());

    if (::geteuid() == 0) {
        const auto nobody = nobodyUid();
        ASSERT_TRUE(nobody.has_value());
        // Removes the link and leaves its target alone, so that a real directory can be created
        // under the name.
        fs::remove(userDir);
        fs::create_directory(userDir);
        ASSERT_EQ(::chown(userDir.c_str(), *nobody, static_cast<gid_t>(-1)), 0);
        writeRegistryCache(config, sampleSnapshot());
        // Root could write into this directory, so its being empty shows that the writer refused
        // because of the owner.
        EXPECT_TRUE(fs::is_empty(userDir));
    }
}

}  // namespace
}  // namespace kelvo
