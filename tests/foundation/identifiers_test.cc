/*
 * Checks that generateId joins the prefix, a timestamp and a hex part with underscores, and that
 * rapid calls do not repeat.
 */
#include "foundation/identifiers.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace kelvo_monitoring {
namespace {

TEST(GenerateId, ShapeAndPrefix) {
    // One to sixteen digits without a leading zero; a lone 0 is the exception.
    const std::regex hexPart("[1-9a-f][0-9a-f]{0,15}|0");
    for (const std::string prefix : {"evt", "inc", "kvl", "kvl-event", "id", ""}) {
        const std::string id = generateId(prefix);
        std::smatch match;
        ASSERT_TRUE(std::regex_match(id, match, std::regex("(.*)_(\\d{8}T\\d{6}Z)_(.*)"))) << id;
        EXPECT_EQ(match[1].str(), prefix);
        EXPECT_TRUE(std::regex_match(match[3].str(), hexPart)) << id;
    }
}

TEST(GenerateId, CallsInTheSameSecondDiffer) {
    std::set<std::string> ids;
    for (int i = 0; i < 200; ++i) ids.insert(generateId("evt"));
    // The set drops duplicates, so one repeated id would leave 199.
    EXPECT_EQ(ids.size(), 200u);
}

}  // namespace
}  // namespace kelvo_monitoring
