/*
 * Tests the asset tool's steps with table-driven cases: which script bodies inline_scripts
 * returns, that csp_sha256 gives fixed quoted digests, that brotli_compress output decodes back
 * through decompress_brotli, and that emit_table refuses bad keys and symbols.
 */
#include "shell/tools/embed.h"

#include <gtest/gtest.h>

#include "shell/src/serving.h"

namespace pixmill::shell::embed {
namespace {

TEST(InlineScripts, FindsOnlyScriptsWrittenInsideThePage) {
    struct Case {
        const char* name;
        const char* html;
        std::vector<std::string> expected;
    };
    // The cases cover the parser's edges: a src inside another attribute's quoted value does not
    // count, an unquoted src does, comments are skipped whole, scripts and noscript only share a
    // prefix, and a script with no closing tag runs to the end of the text.
    const Case cases[] = {
        {"none", "<html><body><p>x</p></body></html>", {}},
        {"external only", "<script type=\"module\" src=\"js/app.js\"></script>", {}},
        {"inline", "<script>a()</script>", {"a()"}},
        {"inline with attributes", "<script type=\"module\" defer>b()</script>", {"b()"}},
        {"upper case tag", "<SCRIPT>c()</SCRIPT>", {"c()"}},
        {"src in another attribute's value", "<script data-x=\"src=1\">d()</script>", {"d()"}},
        {"unquoted src", "<script src=x.js></script>", {}},
        {"inside a comment", "<!-- <script>e()</script> --><script>f()</script>", {"f()"}},
        {"not a script tag", "<scripts>g()</scripts><noscript>h</noscript>", {}},
        {"white space kept", "<script>\n  i();\n</script>", {"\n  i();\n"}},
        {"two in order", "<script>1</script><script src=a></script><script>2</script>", {"1", "2"}},
        {"unterminated", "<script>j()", {"j()"}},
    };
    for (const Case& c : cases) EXPECT_EQ(inline_scripts(c.html), c.expected) << c.name;
}

TEST(CspSha256, MatchesKnownDigests) {
    struct Case {
        std::string bytes, expected;
    };
    const Case cases[] = {
        {"", "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='"},
        {"window.inlineRan = true;", "'sha256-DwqCCwuGrUEakwAxEO45bEUUaZXG2JK2oBSHshmRaPk='"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(csp_sha256(c.bytes), c.expected);
        // 53 is the fixed length: the quote and sha256- take 8 characters, a 32-byte digest takes
        // 44 in padded base64, and the closing quote takes 1.
        EXPECT_EQ(csp_sha256(c.bytes).size(), 53u);
    }
}

TEST(BrotliCompress, RoundTripsThroughTheServingDecoder) {
    std::string big;
    for (int i = 0; i < 100000; ++i) big += static_cast<char>((i * 7919) % 251);
    // Empty, short multibyte UTF-8 and 100000-byte inputs each must come back unchanged.
    for (const std::string& data : {std::string(), std::string("<p>テスト</p>"), big}) {
        auto packed = brotli_compress(data);
        ASSERT_TRUE(packed);
        auto back = decompress_brotli(
            std::span(reinterpret_cast<const unsigned char*>(packed->data()), packed->size()));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, data);
    }
}

TEST(EmitTable, RefusesBadInput) {
    struct Case {
        const char* name;
        std::vector<Asset> assets;
        const char* symbol;
    };
    // Each case breaks one rule of emit_table: keys must start with a slash and be unique, and the
    // symbol needs a non-empty part on both sides of its last ::.
    const Case cases[] = {
        {"key without slash", {{"index.html", "x"}}, "a::f"},
        {"repeated key", {{"/a.js", "1"}, {"/a.js", "2"}}, "a::f"},
        {"symbol without namespace", {{"/a.js", "1"}}, "f"},
        {"symbol without function", {{"/a.js", "1"}}, "a::"},
    };
    for (const Case& c : cases) EXPECT_FALSE(emit_table(c.assets, c.symbol, "x.h")) << c.name;
}

}  // namespace
}  // namespace pixmill::shell::embed
