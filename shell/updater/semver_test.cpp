/*
 * Table tests for parse_semver and compare_semver. They check which texts are accepted, that each
 * listed pair orders lower before higher in both argument orders, and that build metadata is
 * ignored.
 */
#include "shell/updater/semver.h"

#include <gtest/gtest.h>

namespace pixmill {
namespace {

// "18446744073709551616.0.0" is one past UINT64_MAX and must fail the overflow check. "1.2.3-ä"
// fails because non-ASCII bytes are not identifier characters.
TEST(SemVer, ParsesOnlyWellFormedVersions) {
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {
        {"0.1.0", true},
        {"1.2.3-alpha.1+build.5", true},
        {"1.0.0+20130313144700", true},
        {"1.0.0-0.3.7", true},
        {"1.0.0-x-y-z.--", true},
        {"1.2", false},
        {"1.2.3.4", false},
        {"01.2.3", false},
        {"1.2.3-01", false},
        {"1.2.3-", false},
        {"1.2.3-a..b", false},
        {"1.2.3+", false},
        {"v1.2.3", false},
        {" 1.2.3", false},
        {"1.2.3-ä", false},
        {"18446744073709551616.0.0", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_semver(c.text).has_value(), c.valid) << c.text;
}

// The 20- and 21-digit pre-release pair does not fit in 64 bits, so it depends on
// compare_identifier ranking digit strings by length and then by text.
TEST(SemVer, OrdersByPrecedence) {
    struct Case {
        const char* lower;
        const char* higher;
    } cases[] = {
        {"0.1.0", "0.1.1"},
        {"0.1.0", "0.2.0"},
        {"0.9.0", "0.10.0"},
        {"0.1.0", "1.0.0"},
        {"1.0.0-alpha", "1.0.0"},
        {"1.0.0-alpha", "1.0.0-alpha.1"},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
        {"1.0.0-alpha.beta", "1.0.0-beta"},
        {"1.0.0-beta.2", "1.0.0-beta.11"},
        {"1.0.0-beta.11", "1.0.0-rc.1"},
        {"1.0.0-rc.1", "1.0.0"},
        {"1.0.0-2", "1.0.0-10"},
        {"1.0.0-99999999999999999999", "1.0.0-100000000000000000000"},
        {"0.1.0-rc.1", "0.1.0"},
    };
    // Comparing in both directions catches a comparison that is not antisymmetric.
    for (const Case& c : cases) {
        auto a = parse_semver(c.lower);
        auto b = parse_semver(c.higher);
        ASSERT_TRUE(a && b) << c.lower << " " << c.higher;
        EXPECT_TRUE(compare_semver(*a, *b) < 0) << c.lower << " < " << c.higher;
        EXPECT_TRUE(compare_semver(*b, *a) > 0) << c.higher << " > " << c.lower;
    }
}

TEST(SemVer, BuildMetadataDoesNotCount) {
    auto a = parse_semver("0.1.0+one");
    auto b = parse_semver("0.1.0+two");
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(compare_semver(*a, *b) == 0);
}

}  // namespace
}  // namespace pixmill
