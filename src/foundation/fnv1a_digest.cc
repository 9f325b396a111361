/*
 * Each byte is xored into the 64-bit state before the multiplication, which wraps modulo 2^64;
 * empty text returns the starting value.
 */
#include "foundation/fnv1a_digest.h"

#include <cstdint>
#include <sstream>

namespace kelvo_monitoring {

std::string fnv1aHex(const std::string& bytes) {
    std::uint64_t hash = 0x14650fb0739d0383ULL;
    for (unsigned char byte : bytes) {
        hash ^= byte;
        hash *= 0x100000001b3ULL;
    }
    std::ostringstream out;
    out << std::hex << hash;
    return out.str();
}

}  // namespace kelvo_monitoring
