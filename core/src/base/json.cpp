/*
 * Parses JSON text strictly, one piece at a time, and writes JSON text back. Reader keeps a cursor
 * into the text and a stack of open brackets: value() reads a scalar or opens a container,
 * member() and element() step through it until they close it, and m_pending marks a value that is
 * due. build_node and build_value drive that loop recursively into a Node tree or a
 * nlohmann::json, while skip_to walks it without keeping anything. The first error sets m_failed,
 * and every later call returns false. Writer keeps its own bracket stack for commas and
 * indentation, and describe() turns either kind of value into the text that error messages quote.
 */
#include "core/src/base/json.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/src/base/text.h"

namespace pixmill::json {

// The position is computed only when an error happens, by rescanning from the start of the text;
// columns count bytes, so a non-ASCII character before the error adds more than one.
bool Reader::fail(std::string_view what) {
    // Line and column of the failing byte, both from 1.
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < m_pos && i < m_text.size(); ++i) {
        if (m_text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    m_error = std::string(what) + " at line " + std::to_string(line) + " column " + std::to_string(column);
    m_failed = true;
    return false;
}

void Reader::skip_white_space() {
    while (!at_end()) {
        char c = peek();
        // Only the four JSON white space characters are passed; a form feed stops here and then
        // fails as an unexpected value.
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
        ++m_pos;
    }
}

bool Reader::value(Node& out) {
    if (m_failed) return false;
    // A value is being read now, so the due flag that member() or element() set is spent.
    m_pending = false;
    skip_white_space();
    if (at_end()) return fail("EOF while parsing a value");
    switch (peek()) {
        // A container only consumes its bracket here; its content is read through member() or
        // element().
        case '{': return open(out, Node::Kind::Object);
        case '[': return open(out, Node::Kind::Array);
        case '"':
            out.kind = Node::Kind::String;
            out.text.clear();
            return string(&out.text);
        case 't':
            out.kind = Node::Kind::Bool;
            out.boolean = true;
            return literal("true");
        case 'f':
            out.kind = Node::Kind::Bool;
            out.boolean = false;
            return literal("false");
        case 'n': out.kind = Node::Kind::Null; return literal("null");
        default:
            // A leading plus sign or a bare decimal point reaches the failure below, as JSON
            // allows neither.
            if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number(out);
            return fail("expected value");
    }
}

bool Reader::literal(std::string_view word) {
    // substr shortens at the end of the text, so a truncated word such as "tru" mismatches instead
    // of reading past the end.
    if (m_text.substr(m_pos, word.size()) != word) return fail("expected value");
    m_pos += word.size();
    return true;
}

bool Reader::open(Node& out, Node::Kind kind) {
    // The limit is checked before the bracket is consumed, so with 128 brackets open the 129th
    // fails at its own position.
    if (m_open.size() + 1 > static_cast<std::size_t>(kMaxDepth)) return fail("recursion limit exceeded");
    ++m_pos;
    // The pair is (is an object, nothing read yet); next_item uses the second half to accept the
    // first item without a comma.
    m_open.emplace_back(kind == Node::Kind::Object, true);
    out.kind = kind;
    return true;
}

// Whether the open object or list ends here, at |end|; it is then closed.
bool Reader::closes(char end) {
    // next_item passes the matching end character, so a ']' inside an object is not taken here and
    // fails as a missing separator instead.
    if (at_end() || peek() != end) return false;
    ++m_pos;
    m_open.pop_back();
    return true;
}

// Passes the separator before the next member or element of the open object or list, or closes
// it at |end|: false when it ends there or the text fails.
bool Reader::next_item(char end, const char* eof, const char* no_separator) {
    if (m_failed) return false;
    // Binds into the stored entry, so clearing |first| below changes the reader's state.
    auto& [object, first] = m_open.back();
    (void)object;
    skip_white_space();
    // The first step accepts the end bracket at once, so "[]" and "{}" are empty; otherwise it
    // returns true and the key or value reader reports any EOF.
    if (first) {
        first = false;
        return !closes(end);
    }
    if (at_end()) return fail(eof);
    if (closes(end)) return false;
    if (peek() != ',') return fail(no_separator);
    // Nothing checks for the end bracket after the comma, so a trailing comma as in "[1,]" fails
    // when the value is read, as "expected value".
    ++m_pos;
    return true;
}

bool Reader::member(std::string* key) {
    if (!next_item('}', "EOF while parsing an object", "expected `,` or `}`")) return false;
    skip_white_space();
    if (at_end()) return fail("EOF while parsing an object");
    if (peek() != '"') return fail("key must be a string");
    if (key) key->clear();
    // With a null |key|, string() still checks escapes and UTF-8 but builds nothing.
    if (!string(key)) return false;
    skip_white_space();
    if (at_end()) return fail("EOF while parsing an object");
    if (peek() != ':') return fail("expected `:`");
    ++m_pos;
    // The value after the colon is due; the caller reads it with value() or skip_value() before
    // calling member() again.
    m_pending = true;
    return true;
}

bool Reader::element() {
    if (!next_item(']', "EOF while parsing a list", "expected `,` or `]`")) return false;
    m_pending = true;
    return true;
}

bool Reader::skip_value() {
    m_pending = true;
    // The due flag makes skip_to read exactly one value: a scalar leaves the depth unchanged and
    // ends the loop, while a container raises it until it closes. At depth 1, skipping [1,{"a":2}]
    // rises to 2 and 3 and stops once back at 1.
    return skip_to(m_open.size());
}

bool Reader::skip_to(std::size_t depth) {
    Node scratch;
    while (!m_failed) {
        if (m_pending) {
            m_pending = false;
            skip_white_space();
            // Strings are only checked, never kept.
            if (!at_end() && peek() == '"') {
                if (!string(nullptr)) return false;
            } else if (!value(scratch)) {
                return false;
            }
            // A value that opened a container has raised the depth, so the loop walks its content
            // next.
            continue;
        }
        // Returns true only once no value is due and the open brackets are back down to |depth|.
        if (m_open.size() <= depth) return true;
        // The pair's first half is the object flag, so objects step by member() and arrays by
        // element(); their false answer at an end bracket pops a level, and on an error m_failed
        // ends the loop.
        if (m_open.back().first)
            member(nullptr);
        else
            element();
    }
    return false;
}

bool Reader::finish() {
    if (m_failed) return false;
    skip_white_space();
    // Any byte after the value and its white space fails, for instance the second value in "1 2".
    if (m_pos != m_text.size()) return fail("trailing characters");
    return true;
}

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Roughly log10 of |token|: positive means at least 1 in magnitude.
long long decimal_order(std::string_view token) {
    // |token| was already validated by number(), so it starts with '-' or a digit, and an exponent
    // has at least one digit.
    std::size_t i = 0;
    if (token[i] == '-') ++i;
    long long position = 0;  // digits before the decimal point, counted from the first non-zero one
    bool seen_nonzero = false, after_point = false;
    long long leading_fraction_zeros = 0;
    for (; i < token.size() && token[i] != 'e' && token[i] != 'E'; ++i) {
        char c = token[i];
        if (c == '.') {
            after_point = true;
            continue;
        }
        if (!seen_nonzero && c == '0') {
            if (after_point) ++leading_fraction_zeros;
            continue;
        }
        if (!seen_nonzero) seen_nonzero = true;
        if (!after_point) ++position;
    }
    // An all-zero mantissa such as "0.000e999" is zero whatever the exponent, so it never counts
    // as overflow.
    if (!seen_nonzero) return 0;
    // The result is floor(log10 |x|) + 1: "123.4" gives 3, "0.001" gives -2, "0.001e5" gives 3,
    // and "1e400" gives 401.
    long long order = after_point && position == 0 ? -leading_fraction_zeros : position;
    long long exp = 0;
    if (i < token.size()) {
        ++i;
        bool exp_negative = false;
        if (token[i] == '+' || token[i] == '-') exp_negative = token[i++] == '-';
        for (; i < token.size(); ++i) {
            // Digits stop accumulating past a billion, which keeps the sum from overflowing while
            // staying far beyond any double's range.
            if (exp < 1'000'000'000) exp = exp * 10 + (token[i] - '0');
        }
        if (exp_negative) exp = -exp;
    }
    return order + exp;
}

}  // namespace

bool Reader::hex4(char32_t& out) {
    if (m_text.size() - m_pos < 4) {
        // The cursor moves to the end so that the error names the end of the text.
        m_pos = m_text.size();
        return fail("EOF while parsing a string");
    }
    out = 0;
    for (int i = 0; i < 4; ++i) {
        int d = hex_digit(m_text[m_pos]);
        if (d < 0) return fail("invalid escape");
        out = (out << 4) | static_cast<char32_t>(d);
        ++m_pos;
    }
    return true;
}

bool Reader::string(std::string* out) {
    ++m_pos;  // opening quotation mark
    for (;;) {
        // Plain ASCII goes over in one piece.
        std::size_t run = m_pos;
        while (run < m_text.size()) {
            unsigned char c = static_cast<unsigned char>(m_text[run]);
            if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
            ++run;
        }
        if (out) out->append(m_text.substr(m_pos, run - m_pos));
        m_pos = run;
        if (at_end()) return fail("EOF while parsing a string");
        unsigned char c = static_cast<unsigned char>(peek());
        if (c == '"') {
            ++m_pos;
            return true;
        }
        // Raw control bytes below 0x20, a literal newline included, must be escaped in JSON text.
        if (c < 0x20) return fail("control character found while parsing a string");
        if (c == '\\') {
            ++m_pos;
            if (at_end()) return fail("EOF while parsing a string");
            char e = peek();
            ++m_pos;
            char plain = 0;
            switch (e) {
                case '"': plain = '"'; break;
                case '\\': plain = '\\'; break;
                case '/': plain = '/'; break;
                case 'b': plain = '\b'; break;
                case 'f': plain = '\f'; break;
                case 'n': plain = '\n'; break;
                case 'r': plain = '\r'; break;
                case 't': plain = '\t'; break;
                case 'u': {
                    char32_t cp = 0;
                    if (!hex4(cp)) return false;
                    // A trailing surrogate may only follow a leading one, and the branch below
                    // consumes the two together.
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (m_text.substr(m_pos, 2) != "\\u")
                            return fail("lone leading surrogate in hex escape");
                        m_pos += 2;
                        char32_t low = 0;
                        if (!hex4(low)) return false;
                        if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    if (out) append_utf8(*out, cp);
                    continue;
                }
                // Steps back so the error's column points at the bad escape letter.
                default: --m_pos; return fail("invalid escape");
            }
            if (out) *out += plain;
            continue;
        }
        // A valid multi-byte sequence always advances more than one byte.
        std::size_t next = m_pos;
        decode_utf8(m_text, next);
        // Bytes reaching here are 0x80 or above and pass only as part of a sequence at least two
        // bytes long.
        if (next - m_pos < 2) return fail("invalid UTF-8 in string");
        if (out) out->append(m_text.substr(m_pos, next - m_pos));
        m_pos = next;
    }
}

bool Reader::number(Node& out) {
    const std::size_t start = m_pos;
    bool negative = false;
    if (peek() == '-') {
        negative = true;
        ++m_pos;
    }
    // A sign must be followed by a digit, so "-" and "-.5" fail.
    if (at_end() || !is_digit(peek())) return fail("invalid number");
    if (peek() == '0') {
        ++m_pos;
        // JSON forbids leading zeros: "0" and "0.5" pass, "01" fails.
        if (!at_end() && is_digit(peek())) return fail("invalid number");
    } else {
        while (!at_end() && is_digit(peek())) ++m_pos;
    }
    const std::size_t integer_end = m_pos;
    bool fraction = false, exponent = false;
    if (!at_end() && peek() == '.') {
        fraction = true;
        ++m_pos;
        // A point or an exponent needs at least one digit after it, so "1." and "1e" fail.
        if (at_end() || !is_digit(peek())) return fail("invalid number");
        while (!at_end() && is_digit(peek())) ++m_pos;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
        exponent = true;
        ++m_pos;
        if (!at_end() && (peek() == '+' || peek() == '-')) ++m_pos;
        if (at_end() || !is_digit(peek())) return fail("invalid number");
        while (!at_end() && is_digit(peek())) ++m_pos;
    }
    std::string_view token = m_text.substr(start, m_pos - start);

    // Only numbers written without a fraction or an exponent can be integers; "1.0" and "1e2" stay
    // doubles.
    if (!fraction && !exponent) {
        std::string_view digits =
            m_text.substr(start + (negative ? 1 : 0), integer_end - start - (negative ? 1 : 0));
        std::uint64_t magnitude = 0;
        // A magnitude beyond u64, such as 2^64, makes from_chars fail and falls through to the
        // double path.
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
        (void)ptr;
        if (ec == std::errc()) {
            if (!negative) {
                out.kind = Node::Kind::Unsigned;
                out.unsigned_value = magnitude;
                return true;
            }
            // -0 is a double; it is no integer of any field.
            constexpr std::uint64_t kMinMagnitude = std::uint64_t(1) << 63;
            // Magnitudes up to 2^63 fit a negative int64; 2^63 itself is stored as the minimum
            // directly because negating it in int64 would overflow. Zero is excluded so that -0 is
            // read as a double.
            if (magnitude != 0 && magnitude <= kMinMagnitude) {
                out.kind = Node::Kind::Negative;
                out.negative_value = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                                : -static_cast<std::int64_t>(magnitude);
                return true;
            }
        }
    }
    return to_double(token, start, out);
}

bool Reader::to_double(std::string_view token, std::size_t start, Node& out) {
    double value = 0.0;
    auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    // from_chars reports both overflow and underflow as out of range, and decimal_order tells them
    // apart: "1e400" fails, while "-1e-400" becomes -0.0.
    if (ec == std::errc::result_out_of_range) {
        // Underflow rounds to zero; overflow fails.
        if (decimal_order(token) > 0) {
            // The error points at the start of the number.
            m_pos = start;
            return fail("number out of range");
        }
        value = token[0] == '-' ? -0.0 : 0.0;
    } else if (ec != std::errc() || ptr != token.data() + token.size() || !std::isfinite(value)) {
        m_pos = start;
        return fail("number out of range");
    }
    out.kind = Node::Kind::Double;
    out.double_value = value;
    return true;
}

namespace {

// The recursion follows the nesting, which open() caps at kMaxDepth, so the stack stays bounded.
bool build_node(Reader& reader, Node& out) {
    if (!reader.value(out)) return false;
    if (out.kind == Node::Kind::Object) {
        std::string key;
        while (reader.member(&key)) {
            // keys and items grow together, so keys[i] names items[i] even for repeated keys.
            out.keys.push_back(std::move(key));
            out.items.emplace_back();
            if (!build_node(reader, out.items.back())) return false;
        }
    } else if (out.kind == Node::Kind::Array) {
        while (reader.element()) {
            out.items.emplace_back();
            if (!build_node(reader, out.items.back())) return false;
        }
    }
    // member() and element() also return false on a syntax error, so the end of a loop alone does
    // not mean success.
    return !reader.failed();
}

}  // namespace

Result<Node, std::string> parse(std::string_view text) {
    Reader reader(text);
    Node node;
    // finish() runs after the whole value so that trailing text fails; on either failure error()
    // holds the first error's message.
    if (!build_node(reader, node) || !reader.finish()) return unexpected(reader.error());
    return node;
}

std::string format_double(double value) {
    char buffer[64];
    // Scientific to_chars without a precision gives the shortest digits that round-trip, e.g. 50
    // as "5e+01"; the code below moves the decimal point within those digits.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));

    std::string out;
    std::size_t i = 0;
    if (sci[0] == '-') {
        out += '-';
        i = 1;
    }
    std::string digits;
    for (; i < sci.size() && sci[i] != 'e'; ++i)
        if (sci[i] != '.') digits += sci[i];
    int exponent = 0;
    // The exponent always carries a sign, and from_chars takes '-' but not '+', so a plus is
    // skipped first.
    std::from_chars(sci.data() + i + 1 + (sci[i + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);

    // |point| is where the decimal point sits relative to the first digit.
    const int length = static_cast<int>(digits.size());
    const int point = exponent + 1;
    // 50 has digits "5" and point 2, so one zero is padded for "50.0"; 1e16 has point 17 and takes
    // the exponent form "1e16".
    if (point >= length && point <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(point - length), '0');
        out += ".0";
    } else if (point > 0 && point <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    } else if (point > -5 && point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(point - 1);
    }
    return out;
}

void append_quoted(std::string& out, std::string_view raw) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Bytes that are no UTF-8 would make the written file unreadable.
    std::string repaired;
    std::string_view text = raw;
    // Only invalid input pays for a copy; otherwise |text| views |raw| directly.
    if (!is_valid_utf8(raw)) {
        repaired = to_valid_utf8(raw);
        text = repaired;
    }
    out += '"';
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

// ---- Writer ----

void Writer::open(char bracket) {
    m_out += bracket;
    // The new entry is marked empty, so the first begin_element writes no comma.
    m_empty.push_back(true);
}

void Writer::close(char bracket) {
    const bool empty = m_empty.back();
    m_empty.pop_back();
    // Only a container with content gets a line break before its bracket, so empty ones stay "[]"
    // and "{}" when pretty. The pop comes first, so the bracket is indented at the outer level.
    if (!empty) new_line();
    m_out += bracket;
}

void Writer::begin_element() {
    if (!m_empty.back()) m_out += ',';
    m_empty.back() = false;
    new_line();
}

void Writer::begin_member(std::string_view key) {
    begin_element();
    append_quoted(m_out, key);
    m_out += m_pretty ? ": " : ":";
}

// JSON has no NaN or infinity, so those are written as null.
void Writer::number(double value) { m_out += std::isfinite(value) ? format_double(value) : "null"; }

void Writer::new_line() {
    if (!m_pretty) return;
    m_out += '\n';
    // Two spaces per open bracket: a member of a top-level object gets two, and the object's
    // closing brace none.
    m_out.append(2 * m_empty.size(), ' ');
}

namespace {

constexpr const char* kNotUtf8 = "invalid UTF-8 in a string of the value";

template <class V>
bool write_value(Writer& w, const V& v) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
        case T::null:
        case T::discarded:
        // Values that JSON text cannot hold directly are written as null.
        case T::binary: w.null(); return true;
        case T::boolean: w.boolean(v.template get<bool>()); return true;
        case T::number_unsigned: w.number(v.template get<std::uint64_t>()); return true;
        case T::number_integer: w.number(v.template get<std::int64_t>()); return true;
        case T::number_float: w.number(v.template get<double>()); return true;
        case T::string: {
            const auto& text = v.template get_ref<const std::string&>();
            // A string that is not valid UTF-8 stops all writing, and value_text drops the partial
            // text.
            if (!is_valid_utf8(text)) return false;
            w.string(text);
            return true;
        }
        case T::array:
            w.open('[');
            for (const auto& item : v) {
                w.begin_element();
                if (!write_value(w, item)) return false;
            }
            w.close(']');
            return true;
        case T::object:
            w.open('{');
            // Members go out in the container's own order: sorted keys for nlohmann::json,
            // insertion order for ordered_json.
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!is_valid_utf8(it.key())) return false;
                w.begin_member(it.key());
                if (!write_value(w, it.value())) return false;
            }
            w.close('}');
            return true;
    }
    w.null();
    return true;
}

template <class V>
Result<std::string, std::string> value_text(const V& value, bool pretty) {
    Writer w(pretty);
    if (!write_value(w, value)) return unexpected(std::string(kNotUtf8));
    return w.take();
}

}  // namespace

Result<std::string, std::string> to_text(const nlohmann::json& value, bool pretty) {
    return value_text(value, pretty);
}

Result<std::string, std::string> to_text(const nlohmann::ordered_json& value, bool pretty) {
    return value_text(value, pretty);
}

// ---- Descriptions ----

ValueKind kind_of(const Node& n) {
    switch (n.kind) {
        case Node::Kind::Null: return ValueKind::Null;
        case Node::Kind::Bool: return ValueKind::Bool;
        case Node::Kind::Unsigned: return ValueKind::Unsigned;
        case Node::Kind::Negative: return ValueKind::Negative;
        case Node::Kind::Double: return ValueKind::Double;
        case Node::Kind::String: return ValueKind::String;
        case Node::Kind::Array: return ValueKind::Array;
        case Node::Kind::Object: return ValueKind::Object;
    }
    return ValueKind::Other;
}

ValueKind kind_of(const nlohmann::json& v) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
        case T::null: return ValueKind::Null;
        case T::boolean: return ValueKind::Bool;
        case T::number_unsigned: return ValueKind::Unsigned;
        // A non-negative signed integer counts as Unsigned, so 3 is described alike however
        // nlohmann stored it; unsigned_of reads either form.
        case T::number_integer: return v.get<std::int64_t>() >= 0 ? ValueKind::Unsigned : ValueKind::Negative;
        case T::number_float: return ValueKind::Double;
        case T::string: return ValueKind::String;
        case T::array: return ValueKind::Array;
        case T::object: return ValueKind::Object;
        default: return ValueKind::Other;
    }
}

namespace {

std::string describe_double(double d) {
    // describe takes any double, so non-finite ones are named here before format_double, which
    // accepts only finite values.
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    return format_double(d);
}

template <class V>
std::string describe_any(const V& v) {
    switch (kind_of(v)) {
        case ValueKind::Null: return "null";
        case ValueKind::Bool: return bool_of(v) ? "boolean `true`" : "boolean `false`";
        case ValueKind::Unsigned: return "integer `" + std::to_string(unsigned_of(v)) + "`";
        case ValueKind::Negative: return "integer `" + std::to_string(negative_of(v)) + "`";
        case ValueKind::Double: return "floating point `" + describe_double(double_of(v)) + "`";
        case ValueKind::String: {
            std::string out = "string ";
            append_quoted(out, string_of(v));
            return out;
        }
        case ValueKind::Array: return "sequence";
        case ValueKind::Object: return "map";
        case ValueKind::Other: break;
    }
    // Reached for ValueKind::Other.
    return "unit";
}

}  // namespace

std::string describe(const Node& value) { return describe_any(value); }
std::string describe(const nlohmann::json& value) { return describe_any(value); }

}  // namespace pixmill::json

namespace pixmill {

namespace {

// Uses the same Reader as build_node but stores straight into nlohmann::json, with no Node tree in
// between.
bool build_value(json::Reader& reader, nlohmann::json& out) {
    using K = json::Node::Kind;
    json::Node node;
    if (!reader.value(node)) return false;
    switch (node.kind) {
        case K::Null: out = nullptr; break;
        case K::Bool: out = node.boolean; break;
        case K::Unsigned: out = node.unsigned_value; break;
        case K::Negative: out = node.negative_value; break;
        case K::Double: out = node.double_value; break;
        case K::String: out = std::move(node.text); break;
        case K::Array:
            out = nlohmann::json::array();
            while (reader.element()) {
                // A null placeholder is appended and then filled in place through back().
                out.push_back(nullptr);
                if (!build_value(reader, out.back())) return false;
            }
            break;
        case K::Object: {
            out = nlohmann::json::object();
            std::string key;
            // Later members replace earlier ones with the same key.
            while (reader.member(&key))
                if (!build_value(reader, out[key])) return false;
            break;
        }
    }
    return !reader.failed();
}

}  // namespace

Result<nlohmann::json, std::string> parse_json_value(std::string_view text) {
    json::Reader reader(text);
    nlohmann::json value;
    // As in parse(), the text must be one value with only white space after it.
    if (!build_value(reader, value) || !reader.finish()) return unexpected(reader.error());
    return value;
}

}  // namespace pixmill
