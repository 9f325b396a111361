/*
 * Builds the SDK's exception from a kind and a message, and names kinds for output.
 */
#include "sdk/kelvo_error.h"

namespace kelvo {

KelvoError::KelvoError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

KelvoError::~KelvoError() = default;

// Takes a raw number, so a code outside 0..7 gives "unknown" instead of failing.
const char* kindName(std::uint32_t code) noexcept {
    switch (code) {
        case 0: return "invalid_argument";
        case 1: return "validation";
        case 2: return "network";
        case 3: return "timeout";
        case 4: return "protocol";
        case 5: return "crypto";
        case 6: return "unsupported";
        case 7: return "server";
        default: return "unknown";
    }
}

// Relies on the enumerator values of Kind matching the cases above.
const char* kindName(KelvoError::Kind kind) noexcept { return kindName(static_cast<std::uint32_t>(kind)); }

}  // namespace kelvo
