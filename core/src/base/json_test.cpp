/*
 * Checks the JSON writer json::to_text and the two readers, parse_json_value and json::parse,
 * against tables of cases that each loop runs in turn. The writing cases fix the exact text for
 * numbers, escapes, key order and indentation. They also require the write to fail on bytes that
 * are not UTF-8. The reading cases fix either the error message with its line and column, or the
 * value read back and dumped. Both readers are held to the same errors, but only the value from
 * parse_json_value is compared.
 */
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
    // One writing case: |name| only labels a failure, and |text| is the whole output expected,
    // compared as one string.
    struct Case {
        const char* name;
        // A Json object sorts its keys, which is why the case built with "b" before "a" expects
        // "a" first.
        Json value;
        // True asks for indented output with two spaces per level and a newline before each
        // member; false gives no spaces at all.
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
    // Every case runs even after an earlier one mismatched on its text; only a failure to write
    // ends the test.
    for (const Case& c : cases) {
        auto text = json::to_text(c.value, c.pretty);
        // ASSERT rather than EXPECT, because the next line dereferences the text, which exists
        // only when the write succeeded.
        ASSERT_TRUE(text) << c.name << ": " << text.error();
        EXPECT_EQ(*text, c.text) << c.name;
    }
}

// nlohmann::ordered_json keeps keys in insertion order, so "version" stays before "notes" even
// though "n" sorts first. to_text must accept this type too and must not reorder it.
TEST(JsonToText, OrderedValuesKeepTheirOrder) {
    nlohmann::ordered_json v;
    v["version"] = "1.2.0";
    v["notes"] = nullptr;
    // With no second argument the output is compact, as with pretty false above: no space after
    // ':' or ','.
    EXPECT_EQ(*json::to_text(v), "{\"version\":\"1.2.0\",\"notes\":null}");
}

// A text that is no UTF-8 cannot be written unchanged: the writing fails
// instead of sending something else.
TEST(JsonToText, TextThatIsNoUtf8Fails) {
    // The bad bytes sit in a top-level string, in an object key, and in a string nested inside an
    // array and an object, so the check must reach keys and every depth.
    const Json cases[] = {std::string("a\xff"), Json{{std::string("k\xc3"), 1}},
                          Json::array({1, Json{{"x", std::string("\xed\xa0\x80")}}})};
    for (const Json& v : cases) {
        auto text = json::to_text(v);
        ASSERT_FALSE(text);
        // Failing is not enough: the message must name UTF-8.
        EXPECT_NE(text.error().find("UTF-8"), std::string::npos) << text.error();
    }
}

// Every reader of JSON text (user files and the page's messages) fails with
// these texts and positions; a rewrite of the reader must keep each of them.
TEST(JsonParse, OutcomesOfTrickyTexts) {
    using namespace std::string_literals;
    // One reading case. The text is built with the s suffix so that embedded NUL bytes stay part
    // of it, and one literal is split so a hex escape does not swallow the next letter.
    struct Case {
        std::string text;
        // On success the dump of the value follows "ok ". Doubles show a fraction or exponent: -0
        // reads back as -0.0 and 1e-400 as 0.0. An integer past the 64-bit ranges becomes a
        // double. Errors give a 1-based line and column; at the end of input the column is one
        // past the last character, so "" gives column 1 and " " gives column 2.
        std::string outcome;  // "ok " and the value, or the error
    } cases[] = {
        {""s, "EOF while parsing a value at line 1 column 1"s},
        {" "s, "EOF while parsing a value at line 1 column 2"s},
        {"\n\n  "s, "EOF while parsing a value at line 3 column 3"s},
        {"nul"s, "expected value at line 1 column 1"s},
        {"tru"s, "expected value at line 1 column 1"s},
        {"fals"s, "expected value at line 1 column 1"s},
        {"nulx"s, "expected value at line 1 column 1"s},
        {"truex"s, "trailing characters at line 1 column 5"s},
        {"n"s, "expected value at line 1 column 1"s},
        {"[nul]"s, "expected value at line 1 column 2"s},
        {"{\"a\":tru}"s, "expected value at line 1 column 6"s},
        {"x"s, "expected value at line 1 column 1"s},
        {"[x]"s, "expected value at line 1 column 2"s},
        {"{x}"s, "key must be a string at line 1 column 2"s},
        {"{\"a\" 1}"s, "expected `:` at line 1 column 6"s},
        {"{\"a\":1 \"b\":2}"s, "expected `,` or `}` at line 1 column 8"s},
        {"{\"a\":1,}"s, "key must be a string at line 1 column 8"s},
        {"[1,]"s, "expected value at line 1 column 4"s},
        {"[1 2]"s, "expected `,` or `]` at line 1 column 4"s},
        {"[,1]"s, "expected value at line 1 column 2"s},
        {"{,}"s, "key must be a string at line 1 column 2"s},
        {"{"s, "EOF while parsing an object at line 1 column 2"s},
        {"["s, "EOF while parsing a value at line 1 column 2"s},
        {"{\"a\""s, "EOF while parsing an object at line 1 column 5"s},
        {"{\"a\":"s, "EOF while parsing a value at line 1 column 6"s},
        {"{\"a\":1"s, "EOF while parsing an object at line 1 column 7"s},
        {"[1"s, "EOF while parsing a list at line 1 column 3"s},
        {"[1,"s, "EOF while parsing a value at line 1 column 4"s},
        {"\"abc"s, "EOF while parsing a string at line 1 column 5"s},
        {"\"a\\"s, "EOF while parsing a string at line 1 column 4"s},
        {"\"a\\u12"s, "EOF while parsing a string at line 1 column 7"s},
        {"\"a\\u12x4\""s, "invalid escape at line 1 column 7"s},
        {"\"\\x\""s, "invalid escape at line 1 column 3"s},
        {"\"\\uD800\""s, "lone leading surrogate in hex escape at line 1 column 8"s},
        {"\"\\uD800\\u0041\""s, "lone leading surrogate in hex escape at line 1 column 14"s},
        {"\"\\uD800x\""s, "lone leading surrogate in hex escape at line 1 column 8"s},
        {"\"\\uDC00\""s, "lone trailing surrogate in hex escape at line 1 column 8"s},
        {"\"\\uD800\\uDC00\""s, "ok \"\xf0\x90\x80\x80\""s},
        {"\"\\uD83D\\uDE00\""s, "ok \"\xf0\x9f\x98\x80\""s},
        {"\"a\tb\""s, "control character found while parsing a string at line 1 column 3"s},
        {"\"a\nb\""s, "control character found while parsing a string at line 1 column 3"s},
        {"\"a\x00"
         "b\""s,
         "control character found while parsing a string at line 1 column 3"s},
        {"\"\x7f\""s, "ok \"\x7f\""s},
        {"\"\xff\""s, "invalid UTF-8 in string at line 1 column 2"s},
        {"\"\xc3\""s, "invalid UTF-8 in string at line 1 column 2"s},
        {"\"\xc3\xa9\""s, "ok \"\xc3\xa9\""s},
        {"\"\xed\xa0\x80\""s, "invalid UTF-8 in string at line 1 column 2"s},
        {"\"\xe0\x80\x80\""s, "invalid UTF-8 in string at line 1 column 2"s},
        {"\"\xf4\x90\x80\x80\""s, "invalid UTF-8 in string at line 1 column 2"s},
        {"\xff"s, "expected value at line 1 column 1"s},
        {"[\"\xc0\xaf\"]"s, "invalid UTF-8 in string at line 1 column 3"s},
        {"-"s, "invalid number at line 1 column 2"s},
        {"-a"s, "invalid number at line 1 column 2"s},
        {"01"s, "invalid number at line 1 column 2"s},
        {"-01"s, "invalid number at line 1 column 3"s},
        {"1."s, "invalid number at line 1 column 3"s},
        {"1.e5"s, "invalid number at line 1 column 3"s},
        {".5"s, "expected value at line 1 column 1"s},
        {"+1"s, "expected value at line 1 column 1"s},
        {"1e"s, "invalid number at line 1 column 3"s},
        {"1e+"s, "invalid number at line 1 column 4"s},
        {"1E-"s, "invalid number at line 1 column 4"s},
        {"0.0"s, "ok 0.0"s},
        {"-0"s, "ok -0.0"s},
        {"-0.0"s, "ok -0.0"s},
        {"1e400"s, "number out of range at line 1 column 1"s},
        {"-1e400"s, "number out of range at line 1 column 1"s},
        {"1e-400"s, "ok 0.0"s},
        {"18446744073709551615"s, "ok 18446744073709551615"s},
        {"18446744073709551616"s, "ok 1.8446744073709552e+19"s},
        {"-9223372036854775808"s, "ok -9223372036854775808"s},
        {"-9223372036854775809"s, "ok -9.223372036854776e+18"s},
        {"1.5e3"s, "ok 1500.0"s},
        {"123456789012345678901234567890"s, "ok 1.2345678901234568e+29"s},
        {"0x10"s, "trailing characters at line 1 column 2"s},
        {"1 2"s, "trailing characters at line 1 column 3"s},
        {"{} {}"s, "trailing characters at line 1 column 4"s},
        {"{}x"s, "trailing characters at line 1 column 3"s},
        {"[]]"s, "trailing characters at line 1 column 3"s},
        {"{}}"s, "trailing characters at line 1 column 3"s},
        {"\t[1]\r\n"s, "ok [1]"s},
        {"[1]\x00"s, "trailing characters at line 1 column 4"s},
        {"\x00"s, "expected value at line 1 column 1"s},
        {"{\"a\":1}\x00"s, "trailing characters at line 1 column 8"s},
        {"[1e999999999999]"s, "number out of range at line 1 column 2"s},
        {"[1e-99999999999]"s, "ok [0.0]"s},
        {"[0.000000000000000000000000001e400]"s, "number out of range at line 1 column 2"s},
        {"[100000000000000000000000000e290]"s, "number out of range at line 1 column 2"s},
        {"\xef\xbb\xbf{}"s, "expected value at line 1 column 1"s},
        {"{\"\\u0000\":1}"s, "ok {\"\\u0000\":1}"s},
        {"{\"k\":\"\\/\\b\\f\\n\\r\\t\\\"\\\\\"}"s, "ok {\"k\":\"/\\b\\f\\n\\r\\t\\\"\\\\\"}"s},
        {"{1:2}"s, "key must be a string at line 1 column 2"s},
        {"{\"a\":1,\"a\":2}"s, "ok {\"a\":2}"s},
        {"{\"a\":[{\"b\":[1,2,{\"c\":nul}]}]}"s, "expected value at line 1 column 22"s},
        {"[\"\n\"]"s, "control character found while parsing a string at line 1 column 3"s},
        {"[1,\n2,\n  x]"s, "expected value at line 3 column 3"s},
        {"\n\n   \n  @"s, "expected value at line 4 column 3"s},
        {"[true,false,null]"s, "ok [true,false,null]"s},
        {"[-]"s, "invalid number at line 1 column 3"s},
        {"[--1]"s, "invalid number at line 1 column 3"s},
        {"[1-2]"s, "expected `,` or `]` at line 1 column 3"s},
        {"[2.5.1]"s, "expected `,` or `]` at line 1 column 5"s},
        {"[1e5e5]"s, "expected `,` or `]` at line 1 column 5"s},
        {"[\"\\u00e9\"]"s, "ok [\"\xc3\xa9\"]"s},
        {"[\"\\uFFFF\"]"s, "ok [\"\xef\xbf\xbf\"]"s},
        {"[\"\\u0041\\u\"]"s, "EOF while parsing a string at line 1 column 13"s},
        {"[\"\\uD800\\\"]"s, "lone leading surrogate in hex escape at line 1 column 9"s},
        {"[\"\\uD800\\u\"]"s, "EOF while parsing a string at line 1 column 13"s},
        {"[\"\\uD800\\uD800\"]"s, "lone leading surrogate in hex escape at line 1 column 15"s},
        {std::string(128, '[') + std::string(128, ']'),
         "ok "s + std::string(128, '[') + std::string(128, ']')},
        {std::string(129, '[') + std::string(129, ']'), "recursion limit exceeded at line 1 column 129"},
        {std::string(129, '['), "recursion limit exceeded at line 1 column 129"},
        {std::string(128, '[') + "{", "recursion limit exceeded at line 1 column 129"},
        {std::string(127, '[') + "{}", "EOF while parsing a list at line 1 column 130"},
    };
    // Depth is part of what is checked: 128 nested brackets read, and the 129th opening bracket
    // fails at column 129 before any closing one is seen.
    for (const Case& c : cases) {
        auto value = parse_json_value(c.text);
        // The cases have no names, so a mismatch is labelled with the input text itself.
        EXPECT_EQ(value ? "ok " + value->dump() : value.error(), c.outcome) << c.text;
        auto node = json::parse(c.text);
        // json::parse is held only to success, or to exactly the same error text; its value is not
        // compared.
        EXPECT_EQ(node ? "ok" : node.error(), c.outcome.starts_with("ok ") ? "ok" : c.outcome) << c.text;
    }
}

}  // namespace
}  // namespace pixmill
