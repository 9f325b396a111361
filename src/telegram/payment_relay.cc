/*
 * Works out which relays a wallet transfer may be posted to. A complete SDK configuration is
 * assembled from fixed network values and the agent's own settings, endpoint selection runs on it,
 * and the outcome is reduced to an ordered list without repeats. Nothing is kept between calls
 * here, so changed settings take effect on the next call.
 */
#include "telegram/payment_relay.h"

#include <algorithm>

#include "sdk/endpoint_selection.h"
#include "sdk/endpoint_url.h"

namespace kelvo_monitoring {

kelvo::KelvoConfig paymentDiscoveryConfig(const AgentConfig& config, const ServiceKey& key) {
    kelvo::KelvoConfig sdk;
    sdk.bootstrap_relay_urls = {kelvo::kBuiltinBootstrapRelayUrl1, kelvo::kBuiltinBootstrapRelayUrl2};
    sdk.bootstrap_storage_urls.clear();
    sdk.preferred_relay_url.clear();
    sdk.network_id = "morvane";
    sdk.protocol_version = 3;
    // 48 hours in milliseconds, the same span as the endpoint refresh interval below.
    sdk.registry_cache_max_age_ms = 172800000;
    sdk.discovery_enabled = true;
    sdk.discovery_timeout_ms = 2000;
    sdk.endpoint_refresh_interval_ms = 172800000;
    sdk.reserved_timeout_ms = 15000;
    sdk.storage_timeout_ms = 30000;
    sdk.reserved_limit_a = 64;
    sdk.reserved_limit_b = 64;
    sdk.reserved_limit_c = 64;
    sdk.reserved_size_limit = 4194304;
    sdk.write_batch_chunk_size = 65536;
    sdk.reserved_flag_a = true;
    sdk.reserved_mode = "best";
    sdk.reserved_flag_b = true;
    sdk.reserved_flag_c = true;
    sdk.reserved_interval_a_ms = 60000;
    sdk.reserved_interval_b_ms = 120000;
    sdk.reserved_interval_c_ms = 5000;
    sdk.reserved_flag_d = false;
    sdk.reserved_flag_e = false;
    sdk.reserved_flag_f = false;
    sdk.reserved_string_map.clear();
    sdk.reserved_flag_g = true;
    sdk.reserved_interval_d_ms = 30000;
    sdk.reserved_interval_e_ms = 5000;
    // Both update switches are off; the update address, channel and intervals below are filled in
    // all the same.
    sdk.sdk_update_enabled = false;
    sdk.sdk_update_auto_apply = false;
    sdk.sdk_update_base_url = kelvo::kBuiltinSdkUpdateBaseUrl;
    sdk.sdk_update_channel = "latest";
    sdk.sdk_update_version.clear();
    sdk.sdk_update_agent_name = "kelvo-kit-sdk-update";
    sdk.sdk_update_check_interval_ms = 86400000;
    sdk.sdk_update_timeout_ms = 3000;

    // The first non-empty setting wins, and the service key comes before the configuration: with
    // both set, kvl.relay_url is not used. Emptiness is the only test here; the address itself is
    // not checked.
    if (!key.relay_url.empty()) {
        sdk.relay_url = key.relay_url;
    } else if (!config.kvl.relay_url.empty()) {
        sdk.relay_url = config.kvl.relay_url;
    } else {
        sdk.relay_url = kelvo::kBuiltinBootstrapRelayUrl1;
    }
    sdk.storage_ws_url = config.kvl.storage_ws_url;
    // A database at "/data/agent.db" puts the cache at "/data/network-cache/registry-v3.json". A
    // bare "agent.db" has no parent path, so the cache path stays empty rather than pointing into
    // the working directory.
    const std::filesystem::path directory = config.storage.local_db.parent_path();
    sdk.registry_cache_path = directory.empty() ? "" : (directory / "network-cache" / "registry-v3.json").string();
    return sdk;
}

std::vector<std::string> resolvePaymentRelayUrl(const AgentConfig& config, const ServiceKey& key) {
    const kelvo::EndpointSelection selection = kelvo::selectEndpoints(paymentDiscoveryConfig(config, key));
    std::vector<std::string> relays;
    auto add = [&relays](const std::string& url) {
        const std::string normalised = kelvo::normalizeRelayBaseUrl(url);
        // Repeats are looked for after normalising, so two spellings of one relay count once. An
        // address that normalises to nothing is dropped.
        if (normalised.empty() || std::find(relays.begin(), relays.end(), normalised) != relays.end()) return;
        relays.push_back(normalised);
    };
    // Added first because the order is the order of trying: with A selected and the list B, A, the
    // result is A, B.
    add(selection.relay_url);
    for (const std::string& url : selection.relay_urls) add(url);
    return relays;
}

}  // namespace kelvo_monitoring
