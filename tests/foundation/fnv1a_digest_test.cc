/*
 * Checks fnv1aHex against a fixed value for empty input, one step recomputed in the test, and its
 * sensitivity to byte order.
 */
#include "foundation/fnv1a_digest.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace kelvo_monitoring {
namespace {

TEST(Fnv1aDigest, KnownValuesAndOrder) {
    EXPECT_EQ(fnv1aHex(""), "14650fb0739d0383");
    // One step by hand: (basis ^ 'a') * prime mod 2^64.
    const std::uint64_t expected = (0x14650fb0739d0383ULL ^ 0x61ULL) * 0x100000001b3ULL;
    char buffer[32];
    // %llx writes no leading zeros, so the expected text has none either.
    std::snprintf(buffer, sizeof buffer, "%llx", static_cast<unsigned long long>(expected));
    EXPECT_EQ(fnv1aHex("a"), buffer);
    EXPECT_NE(fnv1aHex("ab"), fnv1aHex("ba"));
    EXPECT_EQ(fnv1aHex(std::string("\xff\x00", 2)), fnv1aHex(std::string("\xff\x00", 2)));
}

}  // namespace
}  // namespace kelvo_monitoring
