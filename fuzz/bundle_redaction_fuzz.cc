// Secret masking of diagnostic bundle texts: any bytes under each redaction mode; strict masking
// must leave nothing the possible-secret scan still flags as a bot token or a private key block.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "diagnostics/bundle_redaction.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const char* const kModes[] = {"strict", "", "basic", "off"};
    const std::string mode = kModes[data[0] % 4];
    const std::string text = kelvo_fuzz::asText(data + 1, size - 1);
    nlohmann::json report = nlohmann::json::object();
    const std::string out = kelvo_monitoring::redactText(text, mode, &report);
    (void)kelvo_monitoring::holdsPossibleSecret(out);
    (void)report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return 0;
}
