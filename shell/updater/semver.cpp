/*
 * Parses semantic version texts into SemVer and orders two of them by precedence. parse_semver
 * first cuts off the build part after the first '+', then the pre-release part after the first '-'
 * of what remains. It then requires exactly three dot-separated numbers, with small predicates
 * checking each piece. compare_semver compares the three numbers, then the pre-release lists
 * through compare_identifier, and never looks at build.
 */
#include "shell/updater/semver.h"

namespace pixmill {
namespace {

// An empty text is not digits, so an empty piece such as the middle of "1..2" fails parse_number.
bool is_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Allowed characters are ASCII letters, digits and '-'; any other byte, such as one of the UTF-8
// bytes of "ä", fails. An empty piece fails, which rejects "1.2.3-", "1.2.3+" and "a..b".
bool is_identifier(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        if (!ok) return false;
    }
    return true;
}

// "0" by itself has no leading zero; "01" has one.
bool has_leading_zero(std::string_view s) { return s.size() > 1 && s[0] == '0'; }

std::optional<std::uint64_t> parse_number(std::string_view s) {
    if (!is_digits(s) || has_leading_zero(s)) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Checks before multiplying that v*10+d stays within UINT64_MAX. For
        // "18446744073709551616" the last step has v = 1844674407370955161 and d = 6.
        // (UINT64_MAX-6)/10 = 1844674407370955160 is smaller than v, so the result is nullopt.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// Always gives at least one piece: "" gives one empty piece, and "a." gives "a" and "". Trailing
// or doubled dots therefore yield empty pieces, which the callers reject.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = s.find('.', start);
        parts.push_back(
            s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

// Numeric identifiers may exceed 64 bits; without leading zeros a longer
// digit string is the larger number.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
    bool an = is_digits(a);
    bool bn = is_digits(b);
    if (an && bn) {
        // For digit strings of the same length, text order equals numeric order.
        if (a.size() != b.size()) return a.size() <=> b.size();
        return a.compare(b) <=> 0;
    }
    // A numeric identifier ranks below a non-numeric one, e.g. "1" < "alpha".
    if (an) return std::strong_ordering::less;
    if (bn) return std::strong_ordering::greater;
    // Non-numeric identifiers compare byte by byte as ASCII, so uppercase letters rank below
    // lowercase ones.
    return a.compare(b) <=> 0;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    // The build part is cut off first because it may itself contain '-', e.g. "1.0.0+a-b".
    // Searching for '-' before that would mistake the build part for a pre-release.
    std::size_t plus = text.find('+');
    if (plus != std::string_view::npos) {
        std::string_view build = text.substr(plus + 1);
        for (std::string_view id : split_dots(build))
            if (!is_identifier(id)) return std::nullopt;
        v.build = std::string(build);
        text = text.substr(0, plus);
    }
    std::size_t dash = text.find('-');
    if (dash != std::string_view::npos) {
        for (std::string_view id : split_dots(text.substr(dash + 1))) {
            // Numeric pre-release identifiers may not have leading zeros ("01" fails), but unlike
            // the core numbers they are not limited to 64 bits. Build identifiers get no
            // leading-zero check.
            if (!is_identifier(id) || (is_digits(id) && has_leading_zero(id))) return std::nullopt;
            v.pre_release.emplace_back(id);
        }
        text = text.substr(0, dash);
    }
    std::vector<std::string_view> core = split_dots(text);
    // Any prefix such as "v" or a space ends up in the first piece and makes it fail parse_number.
    if (core.size() != 3) return std::nullopt;
    auto major = parse_number(core[0]);
    auto minor = parse_number(core[1]);
    auto patch = parse_number(core[2]);
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A version without a pre-release ranks above the same version with one, e.g. 1.0.0 >
    // 1.0.0-alpha.
    if (a.pre_release.empty() && b.pre_release.empty()) return std::strong_ordering::equal;
    if (a.pre_release.empty()) return std::strong_ordering::greater;
    if (b.pre_release.empty()) return std::strong_ordering::less;
    std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
    for (std::size_t i = 0; i < n; ++i)
        if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
    // When all shared identifiers are equal, the longer list ranks higher, e.g. alpha < alpha.1.
    return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace pixmill
