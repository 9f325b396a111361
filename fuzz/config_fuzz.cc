// config.yaml: the loader and then the validator over any document.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "foundation/config_loader.h"
#include "foundation/config_validator.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = kelvo_fuzz::writeInputFile("config.yaml", data, 0);
    kelvo_fuzz::writeInputFile("config.yaml", data, size);
    try {
        const kelvo_monitoring::AgentConfig config = kelvo_monitoring::loadConfig(path);
        (void)kelvo_monitoring::validateConfig(config);
    } catch (const std::exception&) {
        // a document the loader refuses is an expected outcome
    }
    return 0;
}
