#include "foundation/json_reading.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvo_monitoring {
namespace {

std::string nested(std::size_t depth, const std::string& open, const std::string& inner, const std::string& close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += inner;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
}

TEST(JsonReading, NestingBeyondTheLimitIsRefusedBeforeItIsBuilt) {
    const struct {
        const char* name;
        std::string text;
        bool refused;
    } cases[] = {
        {"128 arrays", nested(128, "[", "1", "]"), false},
        {"129 arrays", nested(129, "[", "1", "]"), true},
        {"128 objects", nested(128, "{\"a\":", "1", "}"), false},
        {"100 000 objects", nested(100000, "{\"a\":", "1", "}"), true},
        {"100 000 arrays, never closed", nested(100000, "[", "", ""), true},
        {"128 levels of objects and arrays", nested(64, "{\"a\":[", "null", "]}"), false},
        {"brackets inside a string do not count", "[\"" + std::string(100000, '[') + "\"]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.refused) {
            try {
                readBoundedJson(c.text);
                ADD_FAILURE() << "accepted";
            } catch (const JsonTooDeepError& error) {
                EXPECT_STREQ(error.what(), "reply too deeply nested");
            }
            EXPECT_TRUE(readBoundedJsonOrDiscarded(c.text).is_discarded());
        } else {
            EXPECT_EQ(readBoundedJson(c.text), nlohmann::json::parse(c.text));
        }
    }
    // A lower limit of the caller's own.
    EXPECT_THROW(readBoundedJson("[[[]]]", 2), JsonTooDeepError);
    EXPECT_EQ(readBoundedJson("[[]]", 2), nlohmann::json::parse("[[]]"));
}

TEST(JsonReading, AnArrayOfAMillionObjectsIsBuiltInOnePass) {
    // The parse is linear in the text: a parser that searched the array after each object it ends
    // would take hours here.
    std::string text = "[";
    for (int i = 0; i < 1000000; ++i) text += i == 0 ? "{}" : ",{}";
    text += "]";
    const nlohmann::json document = readBoundedJson(text);
    ASSERT_TRUE(document.is_array());
    EXPECT_EQ(document.size(), 1000000u);
    EXPECT_EQ(document.back(), nlohmann::json::object());
}

TEST(JsonReading, InvalidTextIsTheParsersError) {
    for (const std::string text : {"", "{", "{} x", "// c\n{}", "[1,]", "\"\xff\""}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(readBoundedJson(text), nlohmann::json::parse_error);
        EXPECT_TRUE(readBoundedJsonOrDiscarded(text).is_discarded());
    }
    EXPECT_EQ(readBoundedJson(" {\"b\":[1,2.5,\"x\",null,true]} \n"),
              nlohmann::json({{"b", {1, 2.5, "x", nullptr, true}}}));
}

}  // namespace
}  // namespace kelvo_monitoring
