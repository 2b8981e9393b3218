/*
 * Checks the paths taken from text/uri-list input: CRLF and bare line ends, localhost and other
 * hosts, other schemes, comments, blank lines, escapes, and a trailing NUL.
 */
#include "shell/src/uri_list.h"

#include <gtest/gtest.h>

namespace pixmill::shell {
namespace {

TEST(UriList, DecodesLocalFilePaths) {
    struct Case {
        const char* name;
        std::string list;
        std::vector<std::string> expected;
    };
    // Paths come out in input order. An entry with a bad, truncated or NUL escape is skipped,
    // while the lines after it still give paths. The trailing-NUL case builds its 12-byte string
    // with an explicit length so the NUL stays in it.
    const Case cases[] = {
        {"two files, CRLF", "file:///tmp/a.png\r\nfile:///tmp/b%20c.jpg\r\n", {"/tmp/a.png", "/tmp/b c.jpg"}},
        {"no final line break", "file:///x.png", {"/x.png"}},
        {"localhost host", "file://localhost/y.png\n", {"/y.png"}},
        {"other host skipped", "file://server/z.png\nfile:///ok.png\n", {"/ok.png"}},
        {"other scheme skipped", "https://example.com/a.png\nsmb://h/a\n", {}},
        {"comments and blanks", "# comment\n\n  \nfile:///a\n", {"/a"}},
        {"upper-case scheme", "FILE:///A.PNG\n", {"/A.PNG"}},
        {"UTF-8 escapes", "file:///tmp/%E7%94%BB%E5%83%8F.png\n", {"/tmp/画像.png"}},
        {"escaped percent", "file:///100%25.png\n", {"/100%.png"}},
        {"NUL escape skipped", "file:///a%00b\nfile:///c\n", {"/c"}},
        {"bad escape skipped", "file:///a%zz\nfile:///b%2\nfile:///d\n", {"/d"}},
        {"trailing NUL of the selection", std::string("file:///e\r\n\0", 12), {"/e"}},
        {"no path", "file://\n", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(paths_from_uri_list(c.list), c.expected) << c.name;
}

}  // namespace
}  // namespace pixmill::shell
