#include "foundation/json_reading.h"

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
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

// An array of `count` empty objects.
std::string emptyObjects(int count) {
    std::string text = "[";
    for (int i = 0; i < count; ++i) text += i == 0 ? "{}" : ",{}";
    text += "]";
    return text;
}

// The processor time this thread has used, in seconds: what a read costs, whatever else the
// machine runs meanwhile.
double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The processor time one read of `text` takes, in seconds; `check` is called on the document.
double timedRead(const std::string& text, const std::function<void(const nlohmann::json&)>& check = {}) {
    const double start = threadSeconds();
    const nlohmann::json document = readBoundedJson(text);
    const double seconds = threadSeconds() - start;
    if (check) check(document);
    return seconds;
}

TEST(JsonReading, AnArrayOfAMillionObjectsIsBuiltInOnePass) {
    // The parse is linear in the text: ten times the objects cost about ten times the time, where a
    // parser that searched the array after each object it ends would take a hundred times. Each
    // size is read three times, the two in turn, timed by the processor time the read takes, and
    // the cheapest read of each is compared: a loaded machine only makes some of them dearer.
    const std::string small = emptyObjects(100000);
    const std::string large = emptyObjects(1000000);
    double smallSeconds = 1e9;
    double largeSeconds = 1e9;
    for (int round = 0; round < 3; ++round) {
        smallSeconds = std::min(smallSeconds, timedRead(small));
        largeSeconds = std::min(largeSeconds, timedRead(large, [](const nlohmann::json& document) {
                                    ASSERT_TRUE(document.is_array());
                                    EXPECT_EQ(document.size(), 1000000u);
                                    EXPECT_EQ(document.back(), nlohmann::json::object());
                                }));
    }
    std::cout << "100 000 objects: " << smallSeconds << " s, 1 000 000: " << largeSeconds << " s ("
              << largeSeconds / smallSeconds << "x)\n";
    EXPECT_LT(largeSeconds, 40 * smallSeconds) << "not linear in the text";
}

// Limits for answers whose reader needs only their first part: later array elements are dropped
// unbuilt (whatever they hold, however deep, within the depth limit), and a document of more
// values than allowed is refused.
TEST(JsonReading, LimitsKeepTheFirstElementsAndBoundTheValues) {
    JsonReadLimits limits;
    limits.array_elements = 2;
    limits.values = 12;
    const struct {
        const char* name;
        std::string text;
        std::string kept;  // empty: refused as too large
    } cases[] = {
        {"within", R"({"ok":true,"result":[{"a":1},{"b":[2,3]}]})", R"({"ok":true,"result":[{"a":1},{"b":[2,3]}]})"},
        {"later elements dropped", R"([1,2,3,{"x":[4,5]},[6]])", "[1,2]"},
        {"nested arrays each cut", R"([[1,2,3],[4,5,6],[7]])", "[[1,2],[4,5]]"},
        {"dropped containers are skipped whole", R"([{},{},{"a":{"b":[1,2,{"c":"d"}]}},"e"])", "[{},{}]"},
        {"an object's members are not cut", R"({"a":1,"b":2,"c":3})", R"({"a":1,"b":2,"c":3})"},
        {"too many values", R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":10,"k":11,"l":12})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.kept.empty()) {
            try {
                readBoundedJson(c.text, limits);
                ADD_FAILURE() << "accepted";
            } catch (const JsonTooLargeError& error) {
                EXPECT_STREQ(error.what(), "reply too large");
            }
        } else {
            EXPECT_EQ(readBoundedJson(c.text, limits), nlohmann::json::parse(c.kept));
        }
    }
    // The depth limit holds inside a dropped element too, and the text must still be JSON.
    limits.depth = 3;
    EXPECT_THROW(readBoundedJson("[1,2,[[[[]]]]]", limits), JsonTooDeepError);
    EXPECT_THROW(readBoundedJson("[1,2,{\"a\":]", limits), nlohmann::json::parse_error);

    // A million empty objects after the first two cost nothing.
    std::string many = "[";
    for (int i = 0; i < 1000000; ++i) many += i == 0 ? "{}" : ",{}";
    many += "]";
    EXPECT_EQ(readBoundedJson(many, limits), nlohmann::json::parse("[{},{}]"));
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
