#include "core/src/base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace pixmill {
namespace {

using Json = nlohmann::json;

// Values of the commands, events and the runner go out through the one
// writer: the same numbers and escapes as the settings files.
TEST(JsonToText, WritesValuesByTheWritersRules) {
    struct Case {
        const char* name;
        Json value;
        bool pretty;
        const char* text;
    } cases[] = {
        {"negative zero stays a double", -0.0, false, "-0.0"},
        {"whole double", 50.0, false, "50.0"},
        {"large double", 1e16, false, "1e16"},
        {"not finite", std::numeric_limits<double>::infinity(), false, "null"},
        {"integers at both ends",
         Json::array({std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max()}),
         false, "[-9223372036854775808,18446744073709551615]"},
        {"escapes", "\"\\/\b\f\n\r\t\x01\x7f画像", false, "\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\x7f画像\""},
        {"keys in the map's order", Json{{"b", true}, {"a", nullptr}}, false, "{\"a\":null,\"b\":true}"},
        {"pretty nesting", Json{{"k", Json::array({1, Json::object(), Json::array()})}}, true,
         "{\n  \"k\": [\n    1,\n    {},\n    []\n  ]\n}"},
    };
    for (const Case& c : cases) {
        auto text = json::to_text(c.value, c.pretty);
        ASSERT_TRUE(text) << c.name << ": " << text.error();
        EXPECT_EQ(*text, c.text) << c.name;
    }
}

TEST(JsonToText, OrderedValuesKeepTheirOrder) {
    nlohmann::ordered_json v;
    v["version"] = "1.2.0";
    v["notes"] = nullptr;
    EXPECT_EQ(*json::to_text(v), "{\"version\":\"1.2.0\",\"notes\":null}");
}

// A text that is no UTF-8 cannot be written unchanged: the writing fails
// instead of sending something else.
TEST(JsonToText, TextThatIsNoUtf8Fails) {
    const Json cases[] = {std::string("a\xff"), Json{{std::string("k\xc3"), 1}},
                          Json::array({1, Json{{"x", std::string("\xed\xa0\x80")}}})};
    for (const Json& v : cases) {
        auto text = json::to_text(v);
        ASSERT_FALSE(text);
        EXPECT_NE(text.error().find("UTF-8"), std::string::npos) << text.error();
    }
}

}  // namespace
}  // namespace pixmill
