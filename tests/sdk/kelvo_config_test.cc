/*
 * Pins the default values of KelvoConfig and EndpointSelection, the form of the built-in constants
 * and the copying of a configuration. Only plain objects and strings are looked at, so no relay is
 * contacted. The built-in relays must be https here, so these tests do not hold in a build that
 * sets them to plain http.
 */
#include "sdk/kelvo_config.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <utility>

#include "sdk/endpoint_url.h"
#include "sdk/identifiers.h"

namespace kelvo {
namespace {

TEST(KelvoConfigTest, DefaultsCarryTheBuiltInNetwork) {
    const KelvoConfig config;
    // ASSERT, because indexing past the end of a shorter list would be undefined.
    ASSERT_EQ(config.bootstrap_relay_urls.size(), 2u);
    EXPECT_EQ(config.bootstrap_relay_urls[0], kBuiltinBootstrapRelayUrl1);
    EXPECT_EQ(config.bootstrap_relay_urls[1], kBuiltinBootstrapRelayUrl2);
    EXPECT_EQ(config.relay_url, kBuiltinBootstrapRelayUrl1);
    EXPECT_EQ(config.network_id, "morvane");
    EXPECT_EQ(config.protocol_version, 3u);
    EXPECT_TRUE(config.discovery_enabled);
    // 172800000 ms is 2 * 24 * 3600 * 1000, or 48 hours.
    EXPECT_EQ(config.registry_cache_max_age_ms, 172800000);
    EXPECT_EQ(config.discovery_timeout_ms, 2000);
    EXPECT_EQ(config.endpoint_refresh_interval_ms, 172800000);
    EXPECT_EQ(config.storage_timeout_ms, 30000);
    EXPECT_EQ(config.write_batch_chunk_size, 65536u);
    EXPECT_EQ(config.reserved_mode, "best");
    // 4194304 is 4 * 1024 * 1024.
    EXPECT_EQ(config.reserved_size_limit, 4194304);
    EXPECT_TRUE(config.sdk_update_enabled);
    EXPECT_EQ(config.sdk_update_channel, "latest");
    EXPECT_EQ(config.sdk_update_agent_name, "kelvo-kit-sdk-update");
    // 86400000 ms is 24 hours.
    EXPECT_EQ(config.sdk_update_check_interval_ms, 86400000);
    EXPECT_EQ(config.sdk_update_timeout_ms, 3000);
    // rfind with start 0 can match only at the front, so it tests for a prefix.
    EXPECT_EQ(config.sdk_update_base_url.rfind("https://", 0), 0u);
    EXPECT_NE(config.sdk_update_base_url.find("/sdk/kit"), std::string::npos);
    EXPECT_TRUE(config.storage_ws_url.empty());
    EXPECT_TRUE(config.registry_cache_path.empty());
    EXPECT_TRUE(config.bootstrap_storage_urls.empty());
    EXPECT_TRUE(config.preferred_relay_url.empty());
    EXPECT_TRUE(config.sdk_update_version.empty());
    EXPECT_TRUE(config.reserved_string_map.empty());

    // The carried settings keep their defaults.
    const std::pair<const char*, std::int64_t> numbers[] = {
        {"reserved_timeout_ms", config.reserved_timeout_ms},       {"reserved_limit_a", config.reserved_limit_a},
        {"reserved_limit_b", config.reserved_limit_b},             {"reserved_limit_c", config.reserved_limit_c},
        {"reserved_interval_a_ms", config.reserved_interval_a_ms}, {"reserved_interval_b_ms", config.reserved_interval_b_ms},
        {"reserved_interval_c_ms", config.reserved_interval_c_ms}, {"reserved_interval_d_ms", config.reserved_interval_d_ms},
        {"reserved_interval_e_ms", config.reserved_interval_e_ms},
    };
    // Matched with numbers by position: index 4 here, 60000, belongs to reserved_interval_a_ms.
    // The loop takes its length from numbers, so both arrays must grow together or it reads past
    // the end.
    const std::int64_t expectedNumbers[] = {15000, 64, 64, 64, 60000, 120000, 5000, 30000, 5000};
    for (std::size_t i = 0; i < std::size(numbers); ++i) EXPECT_EQ(numbers[i].second, expectedNumbers[i]) << numbers[i].first;
    const std::pair<const char*, bool> flags[] = {
        {"reserved_flag_a", config.reserved_flag_a}, {"reserved_flag_b", config.reserved_flag_b},
        {"reserved_flag_c", config.reserved_flag_c}, {"reserved_flag_d", config.reserved_flag_d},
        {"reserved_flag_e", config.reserved_flag_e}, {"reserved_flag_f", config.reserved_flag_f},
        {"reserved_flag_g", config.reserved_flag_g}, {"sdk_update_auto_apply", config.sdk_update_auto_apply},
    };
    // Paired with flags in the same way; the last entry, false, is for sdk_update_auto_apply.
    const bool expectedFlags[] = {true, true, true, false, false, false, true, false};
    for (std::size_t i = 0; i < std::size(flags); ++i) EXPECT_EQ(flags[i].second, expectedFlags[i]) << flags[i].first;

    // A fresh selection means nothing chosen yet. Its empty addresses matter, since
    // applyEndpointOverrides leaves a setting alone when the selected address is empty.
    const EndpointSelection selection;
    EXPECT_TRUE(selection.relay_url.empty());
    EXPECT_TRUE(selection.storage_ws_url.empty());
    EXPECT_TRUE(selection.relay_urls.empty());
    EXPECT_EQ(selection.relay_rtt_ms, 0);
    EXPECT_EQ(selection.storage_rtt_ms, 0);
    EXPECT_EQ(selection.registry_revision, 0);
    EXPECT_FALSE(selection.registry_from_cache);
}

// The built-in constants of a default build have the forms the discovery code relies on.
TEST(KelvoConfigTest, BuiltInConstantsHaveTheirForms) {
    for (const char* url : {kBuiltinBootstrapRelayUrl1, kBuiltinBootstrapRelayUrl2}) {
        const std::string text = url;
        EXPECT_EQ(text.rfind("https://", 0), 0u) << text;
        // A URL already in normal form comes back unchanged, so it compares equal to other
        // normalised addresses.
        EXPECT_EQ(normalizeRelayBaseUrl(text), text) << text;
    }
    // parseWalletId trims, so the comparison also rules out blanks around the constant.
    EXPECT_EQ(parseWalletId(kPinnedRelayWalletId).value(), kPinnedRelayWalletId);
    const std::string key = kPinnedRelayPublicKey;
    EXPECT_EQ(key.size(), 64u);
    // 64 hex digits encode 32 bytes; a capital letter would fail here.
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(KelvoConfigTest, CopiesKeepEveryField) {
    KelvoConfig config;
    // A map, a flag, a number and a list are set to values other than their defaults, such as true
    // instead of false and 7 instead of 5000, so a field lost in copying would show.
    config.reserved_string_map["k"] = "v";
    config.reserved_flag_f = true;
    config.reserved_interval_e_ms = 7;
    config.bootstrap_storage_urls = {"wss://s/ws/"};
    const KelvoConfig copy = config;
    EXPECT_EQ(copy.reserved_string_map.at("k"), "v");
    EXPECT_TRUE(copy.reserved_flag_f);
    EXPECT_EQ(copy.reserved_interval_e_ms, 7);
    EXPECT_EQ(copy.bootstrap_storage_urls, config.bootstrap_storage_urls);
}

}  // namespace
}  // namespace kelvo
