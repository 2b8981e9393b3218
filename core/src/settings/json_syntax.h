#pragma once

// Module-internal: a strict JSON (RFC 8259) tokenizer that keeps what the
// settings readers must see and a general-purpose parser would hide: object
// members in text order with repeated keys, and whether a number was written
// with a fraction or an exponent.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace pixmill::json {

struct Node {
    enum class Kind : std::uint8_t { Null, Bool, Unsigned, Negative, Double, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::uint64_t unsigned_value = 0;
    std::int64_t negative_value = 0;
    double double_value = 0.0;
    std::string text;
    // Array elements, or object member values (keys[i] names items[i]).
    std::vector<Node> items;
    std::vector<std::string> keys;
};

// Deeper nesting fails instead of exhausting the stack.
inline constexpr int kMaxDepth = 128;

// One JSON value with only JSON white space around it. Numbers with a
// fraction or an exponent, -0, and integers outside u64/i64 become doubles;
// a number beyond the double range fails. Strings must be valid UTF-8 and
// may not hold lone surrogate escapes.
Result<Node, std::string> parse(std::string_view text);

// Shortest text that reads back as the same double; whole numbers get ".0"
// (50 → "50.0"), very large or small ones an exponent ("1e16", "1e-7").
// Only for finite values.
std::string format_double(double value);

// Appends |text| as a JSON string: quotation mark, backslash and control
// characters escaped, everything else (solidus and non-ASCII included) as is.
void append_quoted(std::string& out, std::string_view text);

}  // namespace pixmill::json
