/*
 * Checks trimming against the Unicode White_Space set, UTF-8 validation and repair, and
 * lower-casing on ASCII and non-ASCII text.
 */
#include "core/src/base/text.h"

#include <gtest/gtest.h>

namespace pixmill {
namespace {

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"  a b  ", "a b"},
        {"\u3000#000000\u3000", "#000000"},
        {"\u00a0\u2028x\u205f", "x"},
        {"\u200bx", "\u200bx"},  // zero-width space is not White_Space
        {"", ""},
        {" \t\r\n", ""},
        {"\xff x \xfe", "\xff x \xfe"},
    };
    // Streaming c.in names the failing input in the test output.
    for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

TEST(Text, Utf8ValidityAndLowerCase) {
    // A real U+FFFD is three valid bytes and must not be taken for a replacement.
    EXPECT_TRUE(is_valid_utf8("ブログ\uFFFD"));
    EXPECT_FALSE(is_valid_utf8("a\xc3"));
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
    EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
    EXPECT_EQ(to_valid_utf8("a\xffz"), "a\uFFFDz");
    EXPECT_EQ(to_lower_unicode("IMG.JPG"), "img.jpg");
    // Simple mapping turns every Σ into σ, never into final ς, and ß is already lower case.
    EXPECT_EQ(to_lower_unicode("ÄÖÜ Straße ΣΑΣ"), "äöü straße σασ");
}

}  // namespace
}  // namespace pixmill
