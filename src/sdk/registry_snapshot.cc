/*
 * Turns the JSON text of a network registry into a snapshot in two stages. Faults of the payload
 * as a whole (nodes, hash, revision, network, verification status) throw before any node is looked
 * at, while an unsuitable node is just skipped, so one bad entry does not cost the rest. The
 * tolerant field readers, firstStringField and parseProtocolVersion, also serve relay discovery
 * for its ping, peer and host answers.
 */
#include "sdk/registry_snapshot.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>

#include "foundation/json_reading.h"
#include "sdk/endpoint_url.h"
#include "sdk/kelvo_error.h"

namespace kelvo {
namespace {

// Compared after lower-casing. A status that is not listed passes, which the cache relies on for
// the "cache_checkpoint" it writes.
constexpr const char* kRejectedOperationalStatuses[] = {
    "draining", "offline", "down", "degraded", "invalid", "heartbeat_stale", "healthcheck_failed",
};

[[noreturn]] void registryFailure(const char* message) { throw KelvoError(KelvoError::Kind::protocol, message); }

// Changes A to Z only and ignores the locale, so bytes of UTF-8 characters stay as they are.
std::string lowerAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool isRejectedOperationalStatus(const std::string& status) {
    for (const char* rejected : kRejectedOperationalStatuses)
        if (status == rejected) return true;
    return false;
}

// Base-10 integer with optional sign that must use the whole text; nullopt when it does not. A value
// beyond the 64-bit range is refused when `exactRange` is set, else it stands at the nearest limit.
std::optional<long long> parseWholeDecimal(const std::string& text, bool exactRange) {
    if (text.empty()) return std::nullopt;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise be taken for this call's.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // Refuses text without digits as well as trailing characters: "12" gives 12, "12x" gives
    // nothing.
    if (end == text.c_str() || *end != '\0') return std::nullopt;
    if (exactRange && errno == ERANGE) return std::nullopt;
    return value;
}

std::optional<std::int64_t> readRevision(const nlohmann::json& payload) {
    const auto it = payload.find("registry_revision");
    if (it == payload.end()) return std::nullopt;
    // is_number_integer is also true for unsigned numbers, so this test must come first; otherwise
    // a value above INT64_MAX would skip the range check.
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(value);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_string()) {
        // The text "42" counts as 42, but a JSON float such as 42.0 matches none of the branches
        // and is refused.
        const auto value = parseWholeDecimal(trimSpace(it->get_ref<const std::string&>()), true);
        if (!value) return std::nullopt;
        return static_cast<std::int64_t>(*value);
    }
    return std::nullopt;
}

bool isLowerHex64(const std::string& text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string firstStringField(const nlohmann::json& value, const char* const* keys, std::size_t count) {
    if (!value.is_object() || keys == nullptr || count == 0) return {};
    for (std::size_t i = 0; i < count; ++i) {
        const auto it = value.find(keys[i]);
        // The first member that is a string decides, even a blank one: with base_url "" and url
        // "x" the result is empty, while with base_url 5 and url "x" it is "x".
        if (it != value.end() && it->is_string()) return trimSpace(it->get_ref<const std::string&>());
    }
    return {};
}

std::string firstStringField(const nlohmann::json& value, std::initializer_list<const char*> keys) {
    return firstStringField(value, keys.begin(), keys.size());
}

std::uint32_t parseProtocolVersion(const nlohmann::json& value) {
    if (!value.is_object()) return 0;
    const auto it = value.find("protocol_version");
    if (it == value.end()) return 0;
    if (it->is_number_unsigned()) return static_cast<std::uint32_t>(it->get<std::uint64_t>());
    if (it->is_number_integer()) return static_cast<std::uint32_t>(it->get<std::int64_t>());
    if (it->is_string()) {
        // Text above the 64-bit range stands at the maximum, whose low 32 bits are 4294967295, so
        // it is not mistaken for version 3 or for an absent one.
        const auto number = parseWholeDecimal(trimSpace(it->get_ref<const std::string&>()), false);
        return number ? static_cast<std::uint32_t>(*number) : 0;
    }
    return 0;
}

NetworkRegistrySnapshot parseRegistrySnapshot(std::string_view text, std::int64_t observedAt) {
    nlohmann::json payload;
    // Only the nesting error is translated here. Other parse errors pass to the caller:
    // fetchRegistryFromBootstrap wraps them, and readRegistryCache treats them as no cache.
    try {
        payload = kelvo_monitoring::readBoundedJson(text);
    } catch (const kelvo_monitoring::JsonTooDeepError&) {
        throw KelvoError(KelvoError::Kind::protocol, kelvo_monitoring::kReplyTooDeep);
    }
    if (!payload.is_object() || !payload.contains("nodes") || !payload["nodes"].is_array())
        registryFailure("Network Registry nodes are missing");

    // Lower-cased before the check, so upper-case hex is accepted and the snapshot holds one
    // spelling.
    const std::string hash = lowerAscii(firstStringField(payload, {"registry_snapshot_hash"}));
    if (!isLowerHex64(hash)) registryFailure("Network Registry hash is invalid");

    const std::optional<std::int64_t> revision = readRevision(payload);
    if (!revision || *revision < 0) registryFailure("Network Registry revision is invalid");

    // A registry that names no network is accepted; network_declared below records whether the
    // member was there.
    const std::string network = firstStringField(payload, {"network_id"});
    if (!network.empty() && network != "morvane") registryFailure("Network Registry belongs to another network");

    const auto registry = payload.find("registry");
    if (registry != payload.end() && registry->is_object()) {
        // An absent status is accepted. The cache writes this exact value, so changing it here
        // would make cached registries unreadable.
        const std::string verification = firstStringField(*registry, {"verification_status"});
        if (!verification.empty() && verification != "signature_required")
            registryFailure("Network Registry verification status is not accepted");
    }

    NetworkRegistrySnapshot snapshot;
    snapshot.registry_revision = *revision;
    snapshot.registry_snapshot_hash = hash;
    snapshot.network_declared = payload.contains("network_id");
    // The cache passes the time at which it was written; a fresh download passes 0 and gets the
    // present time.
    snapshot.observed_at = observedAt > 0 ? observedAt : nowSeconds();

    for (const nlohmann::json& node : payload["nodes"]) {
        if (!node.is_object()) continue;
        const std::string type = lowerAscii(firstStringField(node, {"node_type"}));
        const std::string status = lowerAscii(firstStringField(node, {"status"}));
        std::string operational = lowerAscii(firstStringField(node, {"operational_status"}));
        // A node without an operational status is judged by its status, so "active" alone is
        // enough.
        if (operational.empty()) operational = status;
        if (type != "relay" && type != "storage") continue;
        if (status != "active") continue;
        if (isRejectedOperationalStatus(operational)) continue;
        const std::uint32_t protocol = parseProtocolVersion(node);
        // 0 means that the node gives no readable version, and such a node is kept; one that
        // states 2 or 4 is skipped.
        if (protocol != 0 && protocol != 3) continue;
        const std::string url = firstStringField(node, {"base_url", "url", "endpoint", "wss"});
        if (type == "relay") {
            // Normalised before the tests, so that they judge the address in the form in which it
            // is stored.
            std::string relay = normalizeRelayBaseUrl(url);
            if (hasHttpScheme(relay) && !isInsecureRemoteRelayUrl(relay)) snapshot.relay_urls.push_back(std::move(relay));
        } else {
            std::string storage = normalizeStorageWsUrl(url);
            // rfind with position 0 looks at the start only, which makes it a prefix test.
            if (storage.rfind("ws://", 0) == 0 || storage.rfind("wss://", 0) == 0)
                snapshot.storage_urls.push_back(std::move(storage));
        }
    }
    // Done after normalising, because two nodes may spell the same address differently.
    snapshot.relay_urls = dedupeTrimmed(std::move(snapshot.relay_urls));
    snapshot.storage_urls = dedupeTrimmed(std::move(snapshot.storage_urls));
    return snapshot;
}

}  // namespace kelvo
