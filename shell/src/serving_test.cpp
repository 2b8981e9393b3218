/*
 * Tests how page requests are answered from the embedded assets. The test page's own table, from
 * test::page_assets(), must give each file's bytes as they are on disk, the right content type,
 * and a policy only on HTML. Unknown keys must come back as not found. The damaged-stream test
 * builds a one-file table around a broken stream, so a decompression failure also reads as not
 * found. complete_csp is checked on its own with fixed hashes, so the expected policies can be
 * written out in full.
 */
#include "shell/src/serving.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "shell_test_page.h"

namespace pixmill::shell {
namespace {

// Binary mode keeps the bytes exactly as stored, so they can be compared with the decompressed
// body byte for byte.
std::string read_source(const std::string& rel) {
    std::ifstream in(std::string(PIXMILL_SHELL_TEST_PAGE) + "/" + rel, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The one policy given to every serve_asset call here: style-src is listed as verbatim, so only
// script-src can gain hashes.
const CspConfig kCsp{"default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'",
                     {"style-src"}};

TEST(EmbeddedTable, ServesEveryFileWithItsBytesAndType) {
    struct Case {
        const char* key;
        const char* type;
    };
    // Every file of the test page with its expected type. The size check below makes sure that a
    // file added to the table without a case here fails the test.
    const Case cases[] = {
        {"/index.html", "text/html"},
        {"/styles.css", "text/css"},
        {"/js/main.js", "text/javascript"},
        {"/js/known.js", "text/javascript"},
    };
    const EmbeddedAssets& assets = test::page_assets();
    EXPECT_EQ(assets.files.size(), std::size(cases));
    for (const Case& c : cases) {
        auto r = serve_asset(assets, c.key, kCsp);
        ASSERT_TRUE(r) << c.key;
        // Dropping the leading slash turns the key into a path under the test-page directory, e.g.
        // "/js/main.js" reads "js/main.js".
        EXPECT_EQ(r->body, read_source(std::string(c.key).substr(1))) << c.key;
        EXPECT_EQ(r->content_type, c.type) << c.key;
        // Only the HTML page carries a policy; every other type gets an empty one.
        EXPECT_EQ(r->csp.empty(), std::string_view(c.type) != "text/html") << c.key;
    }
}

// Each key is a near miss of a real one (missing or doubled slash, other case, trailing slash,
// unknown file), so lookup must match the whole key exactly.
TEST(EmbeddedTable, UnknownKeysAreNotFound) {
    for (const char* key :
         {"", "/", "index.html", "/INDEX.HTML", "/js/missing.js", "/js/main.js/", "//index.html"})
        EXPECT_FALSE(serve_asset(test::page_assets(), key, kCsp)) << key;
}

TEST(EmbeddedTable, HoldsTheHashesOfScriptsAndInlineScripts) {
    const EmbeddedAssets& assets = test::page_assets();
    ASSERT_EQ(assets.script_hashes.size(), 2u);
    EXPECT_TRUE(std::is_sorted(assets.script_hashes.begin(), assets.script_hashes.end()));
    EXPECT_NE(std::find(assets.script_hashes.begin(), assets.script_hashes.end(),
                        "'sha256-ogmL2SsQv4uBbSS3VWsc6MSah50TBIkGXvEFHBfgQvY='"),
              assets.script_hashes.end());
    auto inline_hashes = assets.inline_hashes_of("/index.html");
    ASSERT_EQ(inline_hashes.size(), 1u);
    EXPECT_EQ(inline_hashes[0], "'sha256-DwqCCwuGrUEakwAxEO45bEUUaZXG2JK2oBSHshmRaPk='");
    EXPECT_TRUE(assets.inline_hashes_of("/styles.css").empty());

    auto page = serve_asset(assets, "/index.html", kCsp);
    ASSERT_TRUE(page);
    // The hashes go after 'self' with single spaces: first the script hashes in table order, then
    // the page's inline hashes. style-src is untouched because it is verbatim.
    EXPECT_EQ(page->csp, "default-src 'self'; script-src 'self' " + std::string(assets.script_hashes[0]) +
                             " " + std::string(assets.script_hashes[1]) + " " +
                             std::string(inline_hashes[0]) + "; style-src 'self' 'unsafe-inline'");
}

TEST(Serving, DamagedStreamsAreNotFound) {
    const EmbeddedFile& real = *test::page_assets().find("/index.html");
    static const unsigned char garbage[] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x13};
    // A complete stream plus one extra byte: decompress_brotli must reject the bytes that follow
    // the end of the stream, not ignore them.
    std::vector<unsigned char> trailing(real.brotli.begin(), real.brotli.end());
    trailing.push_back(0);
    struct Case {
        const char* name;
        std::span<const unsigned char> stream;
    };
    const Case cases[] = {
        {"garbage", garbage},
        {"empty", {}},
        {"truncated", real.brotli.first(real.brotli.size() / 2)},
        {"trailing byte", trailing},
    };
    for (const Case& c : cases) {
        const EmbeddedFile files[] = {{"/index.html", c.stream}};
        const std::uint32_t slots[] = {1};  // one slot: every key probes it
        EmbeddedAssets assets{files, slots, {}, {}};
        EXPECT_FALSE(serve_asset(assets, "/index.html", kCsp)) << c.name;
    }
}

TEST(CompleteCsp, AddsHashesToTheScriptDirectiveOnly) {
    const std::string_view scripts[] = {"'sha256-A'", "'sha256-B'"};
    const std::string_view inline_one[] = {"'sha256-I'"};
    struct Case {
        const char* name;
        const char* policy;
        std::vector<std::string> verbatim;
        std::span<const std::string_view> inline_hashes;
        const char* expected;
    };
    // The last case shows how stray separators are handled: empty directives and surrounding
    // spaces are dropped, and the directives are joined again with "; ". The script-src-elem case
    // shows that only the exact directive name gains hashes.
    const Case cases[] = {
        {"product policy",
         "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
         "connect-src ipc:",
         {"style-src"},
         {},
         "default-src 'self'; script-src 'self' 'sha256-A' 'sha256-B'; style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data:; connect-src ipc:"},
        {"inline hashes follow",
         "script-src 'self'",
         {},
         inline_one,
         "script-src 'self' 'sha256-A' 'sha256-B' 'sha256-I'"},
        {"script directive left as written",
         "script-src 'self'",
         {"script-src"},
         inline_one,
         "script-src 'self'"},
        {"no script directive", "default-src 'self'", {}, inline_one, "default-src 'self'"},
        {"similar name untouched", "script-src-elem 'self'", {}, {}, "script-src-elem 'self'"},
        {"stray separators",
         " ;script-src 'self' ; ;style-src x;",
         {},
         {},
         "script-src 'self' 'sha256-A' 'sha256-B'; style-src x"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(complete_csp(c.policy, c.verbatim, scripts, c.inline_hashes), c.expected) << c.name;
}

}  // namespace
}  // namespace pixmill::shell
