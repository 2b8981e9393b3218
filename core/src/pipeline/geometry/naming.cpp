#include "core/src/pipeline/geometry/naming.h"

#include "core/src/base/text.h"
#include "core/src/formats/formats.h"

#include <array>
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

// Builds the result afresh rather than replacing in place: each replacement
// in place moves the whole tail, which costs the square of a long template.
// The inserted values are not searched again for this field.
void replace_all(std::string& text, std::string_view field, std::string_view value) {
    std::size_t at = text.find(field);
    if (at == std::string::npos) return;
    const std::string_view from(text);
    std::string out;
    out.reserve(text.size());
    std::size_t done = 0;
    for (; at != std::string::npos; at = from.find(field, done)) {
        out.append(from.substr(done, at - done));
        out.append(value);
        done = at + field.size();
    }
    out.append(from.substr(done));
    text = std::move(out);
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

}  // namespace

std::string expand_name_template(std::string_view template_text, const NameFields& f) {
    std::string_view trimmed = trim_white_space(template_text);
    std::string text(trimmed.empty() ? kDefaultTemplate : trimmed);
    if (text.find("{ext}") == std::string::npos) text += ".{ext}";

    char seq[24];
    std::snprintf(seq, sizeof seq, "%03llu", static_cast<unsigned long long>(f.seq));
    // Order matters: a value holding a later field's text is expanded again.
    const std::array<std::pair<std::string_view, std::string>, 7> fields = {{
        {"{name}", f.name},
        {"{width}", std::to_string(f.width)},
        {"{height}", std::to_string(f.height)},
        {"{date}", f.date},
        {"{time}", f.time},
        {"{seq}", seq},
        {"{ext}", f.ext},
    }};
    for (const auto& [field, value] : fields) replace_all(text, field, value);

    std::string cleaned;
    cleaned.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t c = decode_utf8(text, pos);
        if (is_replaced_char(c))
            cleaned += '_';
        else
            append_utf8(cleaned, c);
    }

    std::string_view name = trim_white_space(cleaned);
    while (!name.empty() && name.front() == '.') name.remove_prefix(1);
    if (name.empty()) return f.name + "." + f.ext;
    return std::string(name);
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
