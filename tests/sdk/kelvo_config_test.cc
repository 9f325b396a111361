#include "sdk/kelvo_config.h"

#include <gtest/gtest.h>

#include <string>

#include "sdk/endpoint_url.h"
#include "sdk/identifiers.h"

namespace kelvo {
namespace {

TEST(KelvoConfigTest, DefaultsCarryTheBuiltInNetwork) {
    const KelvoConfig config;
    ASSERT_EQ(config.bootstrap_relay_urls.size(), 2u);
    EXPECT_EQ(config.bootstrap_relay_urls[0], kBuiltinBootstrapRelayUrl1);
    EXPECT_EQ(config.bootstrap_relay_urls[1], kBuiltinBootstrapRelayUrl2);
    EXPECT_EQ(config.relay_url, kBuiltinBootstrapRelayUrl1);
    EXPECT_EQ(config.network_id, "morvane");
    EXPECT_EQ(config.protocol_version, 3u);
    EXPECT_TRUE(config.discovery_enabled);
    EXPECT_EQ(config.registry_cache_max_age_ms, 172800000);
    EXPECT_EQ(config.discovery_timeout_ms, 2000);
    EXPECT_EQ(config.endpoint_refresh_interval_ms, 172800000);
    EXPECT_EQ(config.storage_timeout_ms, 30000);
    EXPECT_EQ(config.write_batch_chunk_size, 65536u);
    EXPECT_EQ(config.reserved_mode, "best");
    EXPECT_EQ(config.reserved_size_limit, 4194304);
    EXPECT_TRUE(config.sdk_update_enabled);
    EXPECT_EQ(config.sdk_update_channel, "latest");
    EXPECT_EQ(config.sdk_update_agent_name, "kelvo-kit-sdk-update");
    EXPECT_EQ(config.sdk_update_check_interval_ms, 86400000);
    EXPECT_EQ(config.sdk_update_timeout_ms, 3000);
    EXPECT_EQ(config.sdk_update_base_url.rfind("https://", 0), 0u);
    EXPECT_NE(config.sdk_update_base_url.find("/sdk/kit"), std::string::npos);
    EXPECT_TRUE(config.storage_ws_url.empty());
    EXPECT_TRUE(config.registry_cache_path.empty());

    const EndpointSelection selection;
    EXPECT_TRUE(selection.relay_url.empty());
    EXPECT_EQ(selection.relay_rtt_ms, 0);
    EXPECT_FALSE(selection.registry_from_cache);
}

// The built-in constants of a default build have the forms the discovery code relies on.
TEST(KelvoConfigTest, BuiltInConstantsHaveTheirForms) {
    for (const char* url : {kBuiltinBootstrapRelayUrl1, kBuiltinBootstrapRelayUrl2}) {
        const std::string text = url;
        EXPECT_EQ(text.rfind("https://", 0), 0u) << text;
        EXPECT_EQ(normalizeRelayBaseUrl(text), text) << text;
    }
    EXPECT_EQ(parseWalletId(kPinnedRelayWalletId).value(), kPinnedRelayWalletId);
    const std::string key = kPinnedRelayPublicKey;
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(KelvoConfigTest, CopiesKeepEveryField) {
    KelvoConfig config;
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
