// Relay registry JSON: a registry snapshot as a relay sends it, and the same text as the registry
// cache file read back from disk.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_input.h"
#include "sdk/kelvo_config.h"
#include "sdk/registry_cache.h"
#include "sdk/registry_snapshot.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = kelvo_fuzz::asText(data, size);
    try {
        (void)kelvo::parseRegistrySnapshot(text, 1700000000000);
    } catch (const std::exception&) {
    }
    const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (!value.is_discarded()) {
        try {
            (void)kelvo::parseProtocolVersion(value);
            (void)kelvo::firstStringField(value, {"relay_url", "url", "endpoint"});
        } catch (const std::exception&) {
        }
    }
    static kelvo::KelvoConfig config = [] {
        kelvo::KelvoConfig c;
        c.registry_cache_path = kelvo_fuzz::writeInputFile("registry-v3.json", nullptr, 0);
        return c;
    }();
    kelvo_fuzz::writeInputFile("registry-v3.json", data, size);
    try {
        (void)kelvo::readRegistryCache(config);
    } catch (const std::exception&) {
    }
    return 0;
}
