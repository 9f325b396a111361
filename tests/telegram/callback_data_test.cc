/*
 * Checks how an action and its target are packed into Telegram callback data of at most 64 bytes
 * and split again. A target that fits is sent as it is, a longer one is replaced by a short
 * reference, and if even that does not fit the data is empty.
 */
#include "telegram/callback_data.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvo_monitoring {
namespace {

TEST(CallbackData, FitsTelegramsLimitForAnyTarget) {
    // 74 characters, so it is over the limit before an action is added.
    const std::string longKey = "inc_ip-172-31-22-118-long-name.internal_resource_pressure_20250301T100000Z";
    const struct {
        std::string action;
        std::string target;
        std::string data;  // "ref" for "<action>:" + callbackReference(target)
    } cases[] = {
        {"acknowledge", "inc_20250301T100000Z_1a2b3c4d5e6f7a8b", "acknowledge:inc_20250301T100000Z_1a2b3c4d5e6f7a8b"},
        {"mute", "", "mute:"},
        {"acknowledge", longKey, "ref"},
        {"details", longKey, "ref"},
        {"investigate", std::string(52, 'x'), "investigate:" + std::string(52, 'x')},  // exactly 64 bytes
        {"investigate", std::string(53, 'x'), "ref"},
        {"resolve", std::string(200000, 'y'), "ref"},
        {"", "inc_1", ""},
        {std::string(38, 'a'), longKey, "ref"},  // the longest action a reference still fits
        {std::string(39, 'a'), longKey, ""},
    };
    // "investigate:" takes 12 bytes, so a target of 52 gives 64 and one of 53 needs a reference.
    // With a 25-byte reference, an action of 38 gives 38 + 1 + 25 = 64, and 39 is one too many.
    for (const auto& c : cases) {
        const std::string data = callbackData(c.action, c.target);
        const std::string expected = c.data == "ref" ? c.action + ":" + callbackReference(c.target) : c.data;
        EXPECT_EQ(data, expected) << c.action << " / " << c.target.substr(0, 80);
        EXPECT_LE(data.size(), kCallbackDataMaxBytes);
        std::string action;
        std::string target;
        if (!data.empty() && !c.target.empty()) {
            ASSERT_TRUE(splitCallbackData(data, action, target)) << data;
            EXPECT_EQ(action, c.action);
            EXPECT_EQ(isCallbackReference(target), c.data == "ref") << target;
        }
    }
}

TEST(CallbackData, ReferencesAreStableAndDistinct) {
    const std::string reference = callbackReference("inc_web-1_resource_pressure_20250301T100000Z");
    // A "#" and 24 lower-case hexadecimal digits.
    EXPECT_EQ(reference.size(), 25u);
    EXPECT_EQ(reference, callbackReference("inc_web-1_resource_pressure_20250301T100000Z"));
    EXPECT_NE(reference, callbackReference("inc_web-1_resource_pressure_20250301T100100Z"));
    EXPECT_TRUE(isCallbackReference(reference));
    // Near misses: 23 digits, an extra character, upper case, and no leading "#".
    for (const char* other : {"", "#", "inc_1", "#0123456789abcdef0123456", "#0123456789abcdef01234567x",
                              "#0123456789ABCDEF01234567", "x0123456789abcdef01234567"})
        EXPECT_FALSE(isCallbackReference(other)) << other;
    EXPECT_TRUE(isCallbackReference("#0123456789abcdef01234567"));
}

}  // namespace
}  // namespace kelvo_monitoring
