#pragma once

// The program's one JSON layer: a strict reader (RFC 8259) that keeps what
// the settings readers must see and a general-purpose parser would hide
// (object members in text order with repeated keys, whether a number was
// written with a fraction or an exponent), the same reader into a
// nlohmann::json value, the text writer, and the description of a value
// that error messages quote. Every JSON text the program writes goes
// through Writer, so number formatting, escaping and indentation are decided
// here alone.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/base/result.h"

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

// Reads JSON text piece by piece, so that a reader can skip what it does not
// need without building it. value() reads a scalar whole, or the opening
// bracket of an array or an object (Node::kind Array or Object, no items);
// member() and element() then step through it until they answer false at its
// end. After a member or an element, the caller reads its value (value(),
// skip_value()) before stepping on. The first syntax error ends the reading:
// every call then answers false and error() holds the text with its line and
// column.
class Reader {
public:
    explicit Reader(std::string_view text) : m_text(text) {}

    bool value(Node& out);
    // |key| may be null when the key is not wanted.
    bool member(std::string* key);
    bool element();
    // One whole value, containers included, built nowhere.
    bool skip_value();
    // Skips until only |depth| brackets are open, a member's or element's
    // value not yet read included: a reader that gave up on a value goes on
    // after it.
    bool skip_to(std::size_t depth);
    // Only white space may follow the value.
    bool finish();

    std::size_t depth() const { return m_open.size(); }
    bool failed() const { return m_failed; }
    const std::string& error() const { return m_error; }

private:
    bool fail(std::string_view what);
    bool at_end() const { return m_pos >= m_text.size(); }
    char peek() const { return m_text[m_pos]; }
    void skip_white_space();
    bool literal(std::string_view word);
    bool open(Node& out, Node::Kind kind);
    bool closes(char end);
    bool next_item(char end, const char* eof, const char* no_separator);
    bool hex4(char32_t& out);
    bool string(std::string* out);
    bool number(Node& out);
    bool to_double(std::string_view token, std::size_t start, Node& out);

    std::string_view m_text;
    std::size_t m_pos = 0;
    // One entry per open bracket: true for an object; and whether nothing of it was read yet.
    std::vector<std::pair<bool, bool>> m_open;
    bool m_pending = false;  // a member's or element's value is due
    bool m_failed = false;
    std::string m_error;
};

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

// Writes JSON text: pretty (two spaces per level, one member per line) or
// compact (no white space at all). Members and elements go out in the order
// they are begun; the caller writes each value after beginning it.
class Writer {
public:
    explicit Writer(bool pretty) : m_pretty(pretty) {}

    void open(char bracket);
    void close(char bracket);
    // Starts an array element or an object member at the current level.
    void begin_element();
    void begin_member(std::string_view key);

    void string(std::string_view text) { append_quoted(m_out, text); }
    void null() { m_out += "null"; }
    void boolean(bool value) { m_out += value ? "true" : "false"; }
    void number(std::uint64_t value) { m_out += std::to_string(value); }
    void number(std::int64_t value) { m_out += std::to_string(value); }
    // A value no JSON text can hold is written as null.
    void number(double value);

    std::string take() { return std::move(m_out); }

private:
    void new_line();

    std::string m_out;
    bool m_pretty;
    std::vector<bool> m_empty;  // one entry per open bracket: nothing written inside yet
};

// The JSON text of |value| through Writer, members in the value's own order.
// Fails, with a message naming UTF-8, when a string or a key is not valid
// UTF-8: such a value cannot be written without changing it.
Result<std::string, std::string> to_text(const nlohmann::json& value, bool pretty = false);
Result<std::string, std::string> to_text(const nlohmann::ordered_json& value, bool pretty = false);

// ---- Values as error messages quote them ----

// The two kinds of JSON value the program reads, seen alike.
enum class ValueKind { Null, Bool, Unsigned, Negative, Double, String, Array, Object, Other };

ValueKind kind_of(const Node& n);
inline bool bool_of(const Node& n) { return n.boolean; }
inline std::uint64_t unsigned_of(const Node& n) { return n.unsigned_value; }
inline std::int64_t negative_of(const Node& n) { return n.negative_value; }
inline double double_of(const Node& n) { return n.double_value; }
inline const std::string& string_of(const Node& n) { return n.text; }
inline std::size_t size_of(const Node& n) { return n.items.size(); }
inline const Node& element_of(const Node& n, std::size_t i) { return n.items[i]; }
// Members in text order; |f| returns false to stop.
template <class F>
void for_each_member(const Node& n, F&& f) {
    for (std::size_t i = 0; i < n.items.size(); ++i)
        if (!f(std::string_view(n.keys[i]), n.items[i])) return;
}

ValueKind kind_of(const nlohmann::json& v);
inline bool bool_of(const nlohmann::json& v) { return v.get<bool>(); }
inline std::uint64_t unsigned_of(const nlohmann::json& v) {
    return v.is_number_unsigned() ? v.get<std::uint64_t>()
                                  : static_cast<std::uint64_t>(v.get<std::int64_t>());
}
inline std::int64_t negative_of(const nlohmann::json& v) { return v.get<std::int64_t>(); }
inline double double_of(const nlohmann::json& v) { return v.get<double>(); }
inline const std::string& string_of(const nlohmann::json& v) { return v.get_ref<const std::string&>(); }
inline std::size_t size_of(const nlohmann::json& v) { return v.size(); }
inline const nlohmann::json& element_of(const nlohmann::json& v, std::size_t i) { return v[i]; }
// Members in the map's order, ascending bytes of the keys.
template <class F>
void for_each_member(const nlohmann::json& v, F&& f) {
    for (auto it = v.begin(); it != v.end(); ++it)
        if (!f(std::string_view(it.key()), it.value())) return;
}

// "integer `3`", "string \"a\"", "map", ...; non-finite doubles as "NaN", "inf", "-inf".
std::string describe(const Node& value);
std::string describe(const nlohmann::json& value);

// "invalid type: FOUND, expected EXPECTED"
template <class V>
std::string invalid_type(const V& found, std::string_view expected) {
    return "invalid type: " + describe(found) + ", expected " + std::string(expected);
}

}  // namespace pixmill::json

namespace pixmill {

// Reads JSON text into a value by the strict rules above: a number with a
// fraction or an exponent, -0, and an integer beyond u64/i64 is a double; a
// repeated key keeps its last value. (nlohmann's own parser reads -0 as the
// integer 0.) Invalid UTF-8 and nesting deeper than 128 fail.
Result<nlohmann::json, std::string> parse_json_value(std::string_view text);

}  // namespace pixmill
