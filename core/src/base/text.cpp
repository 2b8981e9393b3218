/*
 * UTF-8 helpers built around decode_utf8. It reads one code point and, on any bad sequence, yields
 * U+FFFD while moving forward a single byte. Validation, repair, trimming and lower-casing all go
 * through it, so they agree on what counts as invalid. append_utf8 encodes a code point back, and
 * to_valid_utf8 and to_lower_unicode rebuild their output from these two.
 */
#include "core/src/base/text.h"

#include <locale.h>
#include <clocale>
#include <cwctype>

namespace pixmill {

bool is_white_space(char32_t c) {
    // Covers every White_Space code point, including U+0085, no-break space and the ideographic
    // space U+3000; the 0x2000..0x200A range stops before U+200B, so zero-width space is kept.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Precondition: pos < s.size(), since the lead byte is read unchecked; every caller loops only
// while that holds.
char32_t decode_utf8(std::string_view s, std::size_t& pos) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    int len;
    char32_t cp;
    char32_t min;
    // The lead byte fixes the length and the smallest code point that length may encode;
    // continuation bytes (0x80..0xBF) and 0xF8..0xFF fall to the else branch.
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        ++pos;
        return 0xFFFD;
    }
    // A sequence cut off by the end, e.g. "a\xc3" at pos 1 needs 2 bytes but only 1 is left.
    if (pos + len > s.size()) {
        ++pos;
        return 0xFFFD;
    }
    for (int i = 1; i < len; ++i) {
        unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) {
            // Only one byte is consumed, so the following bytes are decoded again as possible lead
            // bytes.
            ++pos;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Rejects overlong forms, values beyond U+10FFFF and surrogates: C0 AF gives 0x2F < 0x80, and
    // ED A0 80 gives 0xD800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++pos;
        return 0xFFFD;
    }
    pos += len;
    return cp;
}

// Expects c <= 0x10FFFF, which decode_utf8 guarantees; larger values would not fit the four-byte
// form.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool is_valid_utf8(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t before = pos;
        char32_t c = decode_utf8(s, pos);
        // A genuine U+FFFD takes three bytes; a replacement for a bad sequence advances one.
        if (c == 0xFFFD && pos - before == 1) return false;
    }
    return true;
}

std::string to_valid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (pos < s.size()) append_utf8(out, decode_utf8(s, pos));
    return out;
}

std::string_view trim_white_space(std::string_view s) {
    // Leading side: decode forwards.
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t next = start;
        char32_t c = decode_utf8(s, next);
        if (!is_white_space(c)) break;
        start = next;
    }
    // Trailing side: step back over one code point at a time.
    std::size_t end = s.size();
    while (end > start) {
        std::size_t begin = end - 1;
        // Walks back over at most three continuation bytes, never before start, to find where the
        // last code point may begin.
        while (begin > start && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80 && end - begin < 4)
            --begin;
        std::size_t probe = begin;
        char32_t c = decode_utf8(s, probe);
        // When the bytes from begin do not decode to exactly one sequence ending at end (a stray
        // or invalid byte), trimming stops, so invalid bytes at the end stay, e.g. a trailing
        // \xfe.
        if (probe != end || !is_white_space(c)) break;
        end = begin;
    }
    return s.substr(start, end - start);
}

std::string to_lower_unicode(std::string_view s) {
    // glibc's C.UTF-8 locale carries the Unicode simple case mappings.
    static const locale_t utf8 = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
        return l;
    }();
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (pos < s.size()) {
        char32_t c = decode_utf8(s, pos);
        if (c < 0x80) {
            // ASCII is lowered by hand, so it never depends on the locale.
            out += static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
        } else if (utf8) {
            append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8)));
        } else {
            append_utf8(out, c);
        }
    }
    return out;
}

std::string_view skip_byte_order_marks(std::string_view text) {
    static constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    return text;
}

}  // namespace pixmill
