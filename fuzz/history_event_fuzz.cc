// History events as the bridge reads them: any JSON text through the event validator.
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "store/history_event.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const nlohmann::json event = nlohmann::json::parse(data, data + size, nullptr, false);
    if (event.is_discarded()) return 0;
    (void)kelvo_monitoring::validateKvlEvent(event);
    (void)kelvo_monitoring::compactJson(event);
    return 0;
}
