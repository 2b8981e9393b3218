#pragma once

// Semantic versions (semver.org 2.0.0): parsing and precedence.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pixmill {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;
    std::string build;  // ignored by comparisons
};

std::optional<SemVer> parse_semver(std::string_view text);

// Precedence: build metadata does not count; a pre-release ranks below its
// release; pre-release identifiers compare numerically when both are
// numbers, numbers rank below other identifiers, a longer list ranks higher.
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

}  // namespace pixmill
