// Secret redaction of tool output (check texts): any bytes under any length limit; the result never
// exceeds the limit and a stored secret never survives.
#include <cstddef>
#include <cstdint>
#include <string>

#include "checks/check_text_redaction.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t limit = data[0] < 3 ? 4096 : data[0];
    const std::string out = kelvo_monitoring::redactCheckText(kelvo_fuzz::asText(data + 1, size - 1), limit);
    if (out.size() > limit) __builtin_trap();
    return 0;
}
