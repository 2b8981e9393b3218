#include "core/src/pipeline/geometry/naming.h"

#include "core/src/base/text.h"
#include "core/src/formats/formats.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>

namespace pixmill {
namespace {

// The last component of |path| the way a path parser sees it: trailing
// slashes and "." components do not count; ".." is no file name.
std::optional<std::string_view> file_name_of(std::string_view path) {
    for (;;) {
        while (!path.empty() && path.back() == '/') path.remove_suffix(1);
        if (path == ".") return std::nullopt;
        if (path.size() >= 2 && path.substr(path.size() - 2) == "/.") {
            path.remove_suffix(2);
            continue;
        }
        break;
    }
    std::size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "..") return std::nullopt;
    return name;
}

// Splits at the last full stop; a full stop only at the start is no split.
std::optional<std::size_t> extension_dot(std::string_view name) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return dot;
}

bool is_replaced_char(char32_t c) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
    switch (c) {
        case '\\':
        case '/':
        case ':':
        case '*':
        case '?':
        case '"':
        case '<':
        case '>':
        case '|': return true;
        default: return false;
    }
}

// Takes the expanded text piece by piece: replaces the characters no name
// may hold, trims both ends, and stops once the name is longer than allowed.
class NameSink {
public:
    explicit NameSink(std::size_t max_bytes) : m_max(max_bytes) {}

    bool over() const { return m_over; }

    void put(std::string_view s) {
        std::size_t at = 0;
        // A character begun in an earlier piece is read as the whole text would
        // read it: with up to four bytes from where it starts.
        while (!m_carry.empty() && at < s.size() && !m_over) {
            const std::size_t old = m_carry.size();
            std::string bytes = m_carry;
            bytes.append(s.substr(at, std::min(4 - old, s.size() - at)));
            if (bytes.size() < 4) {
                m_carry = std::move(bytes);
                return;
            }
            std::size_t pos = 0;
            take(decode_utf8(bytes, pos));
            if (pos >= old) {
                at += pos - old;
                m_carry.clear();
            } else {
                m_carry.erase(0, pos);
            }
        }
        while (!m_over && s.size() - at >= 4) take(decode_utf8(s, at));
        if (!m_over) m_carry.append(s.substr(at));
    }

    // The name, or none when it is longer than allowed; empty when nothing is left.
    std::optional<std::string> finish() {
        std::size_t pos = 0;
        while (!m_over && pos < m_carry.size()) take(decode_utf8(m_carry, pos));
        if (m_over) return std::nullopt;
        return std::move(m_name);
    }

private:
    void take(char32_t c) {
        if (is_replaced_char(c)) c = '_';
        if (m_lead) {
            // White space, then full stops, go from the start.
            if (is_white_space(c) && !m_after_dots) return;
            if (c == '.') {
                m_after_dots = true;
                return;
            }
            m_lead = false;
        }
        if (is_white_space(c)) {
            // Kept only when something follows; past the limit only its being there counts.
            if (m_name.size() + m_blank.size() <= m_max) append_utf8(m_blank, c);
            m_blank_beyond = m_name.size() + m_blank.size() > m_max;
            return;
        }
        if (m_blank_beyond) {
            m_over = true;
            return;
        }
        m_name += m_blank;
        m_blank.clear();
        append_utf8(m_name, c);
        if (m_name.size() > m_max) m_over = true;
    }

    std::size_t m_max;
    std::string m_carry;  // the start of a character whose bytes may go on in the next piece
    bool m_lead = true, m_after_dots = false;
    std::string m_name, m_blank;
    bool m_blank_beyond = false;
    bool m_over = false;
};

// Replaces the fields one after the other as the text streams through: what
// one field puts in is searched by the later fields only, never by itself.
class FieldChain {
public:
    static constexpr std::size_t kFields = 7;
    FieldChain(std::array<std::pair<std::string_view, std::string_view>, kFields> fields, NameSink& sink)
        : m_fields(fields), m_sink(sink) {}

    void put(std::size_t stage, std::string_view s) {
        if (stage == kFields) return m_sink.put(s);
        const std::string_view field = m_fields[stage].first;
        std::size_t& matched = m_matched[stage];
        std::size_t i = 0;
        while (i < s.size() && !m_sink.over()) {
            if (matched == 0) {
                // A field's opening brace stands nowhere else in it. A piece at a
                // time, so that a name too long stops the search too.
                const std::string_view ahead = s.substr(i, 4096);
                const std::size_t brace = ahead.find('{');
                if (brace == std::string_view::npos) {
                    put(stage + 1, ahead);
                    i += ahead.size();
                    continue;
                }
                if (brace > 0) put(stage + 1, ahead.substr(0, brace));
                matched = 1;
                i += brace + 1;
            } else if (s[i] == field[matched]) {
                ++i;
                if (++matched == field.size()) {
                    matched = 0;
                    put(stage + 1, m_fields[stage].second);
                }
            } else {
                put(stage + 1, field.substr(0, matched));
                matched = 0;
            }
        }
    }

    void finish() {
        for (std::size_t stage = 0; stage < kFields; ++stage) {
            if (m_matched[stage] > 0) put(stage + 1, m_fields[stage].first.substr(0, m_matched[stage]));
            m_matched[stage] = 0;
        }
    }

private:
    std::array<std::pair<std::string_view, std::string_view>, kFields> m_fields;
    std::array<std::size_t, kFields> m_matched{};
    NameSink& m_sink;
};

}  // namespace

ConvertResult<std::string> expand_name_template(std::string_view template_text, const NameFields& f,
                                                std::size_t max_bytes) {
    std::string_view text = trim_white_space(template_text);
    if (text.empty()) text = kDefaultTemplate;

    char seq[24];
    std::snprintf(seq, sizeof seq, "%03llu", static_cast<unsigned long long>(f.seq));
    const std::string width = std::to_string(f.width), height = std::to_string(f.height);
    // Order matters: a value holding a later field's text is expanded again.
    NameSink sink(max_bytes);
    FieldChain chain({{
                         {"{name}", f.name},
                         {"{width}", width},
                         {"{height}", height},
                         {"{date}", f.date},
                         {"{time}", f.time},
                         {"{seq}", seq},
                         {"{ext}", f.ext},
                     }},
                     sink);
    chain.put(0, text);
    // A name already too long needs no look at the rest of the template.
    if (!sink.over() && text.find("{ext}") == std::string_view::npos) chain.put(0, ".{ext}");
    chain.finish();
    auto name = sink.finish();
    if (name && name->empty()) name = f.name + "." + f.ext;
    if (!name || name->size() > max_bytes) return unexpected(ConvertError::io(ENAMETOOLONG));
    return std::move(*name);
}

std::string source_stem(const std::filesystem::path& source) {
    auto name = file_name_of(source.native());
    if (!name) return "image";
    auto dot = extension_dot(*name);
    return to_valid_utf8(dot ? name->substr(0, *dot) : *name);
}

std::optional<std::string> source_extension(const std::filesystem::path& source) {
    auto name = file_name_of(source.native());
    if (!name) return std::nullopt;
    auto dot = extension_dot(*name);
    if (!dot) return std::nullopt;
    return to_lower_unicode(to_valid_utf8(name->substr(*dot + 1)));
}

std::string output_extension(const std::optional<std::string>& kept_extension, TargetFormat format) {
    if (kept_extension) return *kept_extension;
    return std::string(format_facts(kind_of(format)).extensions[0]);
}

}  // namespace pixmill
