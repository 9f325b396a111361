/*
 * Holds plain data: KelvoConfig goes into endpoint discovery with its defaults filled in, and
 * EndpointSelection comes out. applyEndpointOverrides can then copy the chosen URLs back into the
 * configuration. Neither record checks its values, so the rules for a field lie with the code that
 * reads it.
 */
#pragma once
// The SDK's configuration record and the result record of endpoint discovery.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace kelvo {

// Built-in network constants, fixed at build time (CMake cache variables KELVO_BOOTSTRAP_RELAY_1,
// KELVO_BOOTSTRAP_RELAY_2, KELVO_PINNED_RELAY_WALLET_ID, KELVO_PINNED_RELAY_PUBLIC_KEY).
extern const char* const kBuiltinBootstrapRelayUrl1;
extern const char* const kBuiltinBootstrapRelayUrl2;
extern const char* const kPinnedRelayWalletId;   // 32 base62 characters
extern const char* const kPinnedRelayPublicKey;  // 64 lower-case hex digits
extern const char* const kBuiltinSdkUpdateBaseUrl;

struct KelvoConfig {
    std::string relay_url = kBuiltinBootstrapRelayUrl1;
    std::string storage_ws_url;
    // bootstrapCandidates appends the built-in relays anyway and removes duplicates, so clearing
    // this list does not exclude them.
    std::vector<std::string> bootstrap_relay_urls{kBuiltinBootstrapRelayUrl1, kBuiltinBootstrapRelayUrl2};
    std::vector<std::string> bootstrap_storage_urls;
    // When set, it leads the bootstrap candidates, yet with discovery on the fastest compatible
    // relay still wins.
    std::string preferred_relay_url;
    std::string network_id = "morvane";
    std::uint32_t protocol_version = 3;
    std::string registry_cache_path;
    // 172800000 ms is 48 hours (2 * 24 * 3600 * 1000).
    std::int64_t registry_cache_max_age_ms = 172800000;
    bool discovery_enabled = true;
    std::int64_t discovery_timeout_ms = 2000;
    std::int64_t endpoint_refresh_interval_ms = 172800000;
    std::int64_t reserved_timeout_ms = 15000;
    std::int64_t storage_timeout_ms = 30000;
    std::int64_t reserved_limit_a = 64;
    std::int64_t reserved_limit_b = 64;
    std::int64_t reserved_limit_c = 64;
    std::int64_t reserved_size_limit = 4194304;
    std::uint64_t write_batch_chunk_size = 65536;
    bool reserved_flag_a = true;
    std::string reserved_mode = "best";
    bool reserved_flag_b = true;
    bool reserved_flag_c = true;
    std::int64_t reserved_interval_a_ms = 60000;
    std::int64_t reserved_interval_b_ms = 120000;
    std::int64_t reserved_interval_c_ms = 5000;
    bool reserved_flag_d = false;
    bool reserved_flag_e = false;
    bool reserved_flag_f = false;
    std::unordered_map<std::string, std::string> reserved_string_map;
    bool reserved_flag_g = true;
    std::int64_t reserved_interval_d_ms = 30000;
    std::int64_t reserved_interval_e_ms = 5000;
    bool sdk_update_enabled = true;
    bool sdk_update_auto_apply = false;
    std::string sdk_update_base_url = kBuiltinSdkUpdateBaseUrl;
    std::string sdk_update_channel = "latest";
    std::string sdk_update_version;
    std::string sdk_update_agent_name = "kelvo-kit-sdk-update";
    // 86400000 ms is 24 hours.
    std::int64_t sdk_update_check_interval_ms = 86400000;
    std::int64_t sdk_update_timeout_ms = 3000;
};

struct EndpointSelection {
    std::string relay_url;       // normalised relay base URL
    std::string storage_ws_url;  // normalised storage WebSocket URL
    // Filled from the chosen relay probe together with relay_pub_key, so both stay empty with
    // discovery off.
    std::string relay_wallet_id;
    std::string relay_pub_key;
    std::string storage_wallet_id;
    // Zero can also mean not measured, as with discovery off.
    std::int64_t relay_rtt_ms = 0;
    std::int64_t storage_rtt_ms = 0;
    // Every relay candidate, so relay_url need not be the first entry.
    std::vector<std::string> relay_urls;
    std::vector<std::string> storage_urls;
    // Revision, hash and cache flag keep these defaults when the choice rests on peer lists or on
    // configuration alone.
    std::int64_t registry_revision = 0;
    std::string registry_snapshot_hash;
    bool registry_from_cache = false;
};

}  // namespace kelvo
