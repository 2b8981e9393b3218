#include "shell/tools/embed.h"

#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <set>

#include "shell/assets.h"

namespace pixmill::shell::embed {

static char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

static bool starts_with_ci(std::string_view s, std::size_t at, std::string_view word) {
    if (s.size() - at < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (lower(s[at + i]) != word[i]) return false;
    return true;
}

static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Parses the attributes of a start tag from `pos` (just after the tag name) to
// its '>'; returns the position after '>' and whether a src attribute is present.
static std::size_t scan_tag(std::string_view html, std::size_t pos, bool& has_src) {
    has_src = false;
    while (pos < html.size()) {
        while (pos < html.size() && (is_space(html[pos]) || html[pos] == '/')) ++pos;
        if (pos >= html.size()) break;
        if (html[pos] == '>') return pos + 1;
        std::size_t name_start = pos;
        while (pos < html.size() && !is_space(html[pos]) && html[pos] != '=' && html[pos] != '>' &&
               html[pos] != '/')
            ++pos;
        std::string name;
        for (std::size_t i = name_start; i < pos; ++i) name += lower(html[i]);
        if (name == "src") has_src = true;
        while (pos < html.size() && is_space(html[pos])) ++pos;
        if (pos < html.size() && html[pos] == '=') {
            ++pos;
            while (pos < html.size() && is_space(html[pos])) ++pos;
            if (pos < html.size() && (html[pos] == '"' || html[pos] == '\'')) {
                char quote = html[pos++];
                while (pos < html.size() && html[pos] != quote) ++pos;
                if (pos < html.size()) ++pos;
            } else {
                while (pos < html.size() && !is_space(html[pos]) && html[pos] != '>') ++pos;
            }
        }
    }
    return html.size();
}

std::vector<std::string> inline_scripts(std::string_view html) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while ((pos = html.find('<', pos)) != std::string_view::npos) {
        if (html.compare(pos, 4, "<!--") == 0) {
            std::size_t end = html.find("-->", pos + 4);
            if (end == std::string_view::npos) break;
            pos = end + 3;
            continue;
        }
        if (!starts_with_ci(html, pos + 1, "script") || pos + 7 >= html.size() ||
            !(is_space(html[pos + 7]) || html[pos + 7] == '>' || html[pos + 7] == '/')) {
            ++pos;
            continue;
        }
        bool has_src = false;
        std::size_t body = scan_tag(html, pos + 7, has_src);
        std::size_t end = body;
        while (end < html.size() && !(html[end] == '<' && starts_with_ci(html, end + 1, "/script"))) ++end;
        if (!has_src) out.emplace_back(html.substr(body, end - body));
        pos = end;
    }
    return out;
}

std::string csp_sha256(std::string_view bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return "'sha256-" + std::string(b64) + "'";
}

Result<std::string, std::string> brotli_compress(std::string_view bytes) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
    size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, bytes.size(),
                               reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data())))
        return unexpected(std::string("brotli compression failed"));
    out.resize(size);
    return out;
}

static bool is_html(std::string_view key) { return key.ends_with(".html") || key.ends_with(".htm"); }

static bool is_script(std::string_view key) { return key.ends_with(".js") || key.ends_with(".mjs"); }

// A C++ string literal for arbitrary text (keys and hashes are plain ASCII,
// but nothing here assumes it).
static std::string literal(std::string_view s) {
    static const char* hex = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f && c != '?') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
            out += "\"\"";  // ends the hex escape
        }
    }
    return out + "\"";
}

Result<Table, std::string> emit_table(const std::vector<Asset>& assets, std::string_view symbol,
                                      std::string_view header_name) {
    if (sodium_init() < 0) return unexpected(std::string("libsodium could not be initialised"));
    std::size_t sep = symbol.rfind("::");
    if (sep == std::string_view::npos || sep == 0 || sep + 2 >= symbol.size())
        return unexpected("symbol must be namespace::function, got " + std::string(symbol));
    std::string ns(symbol.substr(0, sep)), fn(symbol.substr(sep + 2));

    std::set<std::string> keys;
    for (const Asset& a : assets)
        if (a.key.empty() || a.key[0] != '/' || !keys.insert(a.key).second)
            return unexpected("bad or repeated key " + a.key);

    std::string src = "// Generated by the asset tool; do not edit.\n#include \"" + std::string(header_name) +
                      "\"\n\nnamespace {\nusing namespace std::string_view_literals;\n";
    std::set<std::string> script_hashes;
    std::vector<std::pair<std::string, std::vector<std::string>>> pages;
    for (std::size_t i = 0; i < assets.size(); ++i) {
        const Asset& a = assets[i];
        auto packed = brotli_compress(a.data);
        if (!packed) return unexpected(packed.error() + " for " + a.key);
        src += "constexpr unsigned char kFile" + std::to_string(i) + "[] = {";
        for (std::size_t b = 0; b < packed->size(); ++b) {
            if (b % 24 == 0) src += "\n   ";
            src += ' ' + std::to_string(static_cast<unsigned char>((*packed)[b])) + ',';
        }
        src += "\n};\n";
        if (is_script(a.key)) script_hashes.insert(csp_sha256(a.data));
        if (is_html(a.key)) {
            std::vector<std::string> hashes;
            for (const std::string& s : inline_scripts(a.data)) hashes.push_back(csp_sha256(s));
            pages.emplace_back(a.key, std::move(hashes));
        }
    }

    src += "constexpr pixmill::shell::EmbeddedFile kFiles[] = {\n";
    for (std::size_t i = 0; i < assets.size(); ++i)
        src += "    {" + literal(assets[i].key) + "sv, kFile" + std::to_string(i) + "},\n";
    if (assets.empty()) src += "    {}\n";
    src += "};\n";

    std::size_t slot_count = 1;
    while (slot_count < assets.size() * 2) slot_count *= 2;
    std::vector<std::uint32_t> slots(slot_count, 0);
    for (std::size_t i = 0; i < assets.size(); ++i) {
        std::size_t s = static_cast<std::size_t>(asset_key_hash(assets[i].key)) & (slot_count - 1);
        while (slots[s] != 0) s = (s + 1) & (slot_count - 1);
        slots[s] = static_cast<std::uint32_t>(i + 1);
    }
    src += "constexpr std::uint32_t kSlots[] = {";
    for (auto s : slots) src += std::to_string(s) + ", ";
    src += "};\n";

    src += "constexpr std::string_view kScriptHashes[] = {\n";
    for (const auto& h : script_hashes) src += "    " + literal(h) + "sv,\n";
    if (script_hashes.empty()) src += "    \"\"sv\n";
    src += "};\n";
    for (std::size_t p = 0; p < pages.size(); ++p) {
        src += "constexpr std::string_view kInline" + std::to_string(p) + "[] = {\n";
        for (const auto& h : pages[p].second) src += "    " + literal(h) + "sv,\n";
        if (pages[p].second.empty()) src += "    \"\"sv\n";
        src += "};\n";
    }
    src += "constexpr pixmill::shell::PageInlineHashes kPages[] = {\n";
    for (std::size_t p = 0; p < pages.size(); ++p)
        src += "    {" + literal(pages[p].first) + "sv, std::span<const std::string_view>(kInline" +
               std::to_string(p) + ", " + std::to_string(pages[p].second.size()) + ")},\n";
    if (pages.empty()) src += "    {}\n";
    src += "};\n}  // namespace\n\n";

    src += "namespace " + ns + " {\nconst pixmill::shell::EmbeddedAssets& " + fn + "() {\n" +
           "    static constexpr pixmill::shell::EmbeddedAssets kAssets{\n" +
           "        std::span<const pixmill::shell::EmbeddedFile>(kFiles, " + std::to_string(assets.size()) +
           "),\n" + "        kSlots,\n" + "        std::span<const std::string_view>(kScriptHashes, " +
           std::to_string(script_hashes.size()) + "),\n" +
           "        std::span<const pixmill::shell::PageInlineHashes>(kPages, " +
           std::to_string(pages.size()) + "),\n    };\n    return kAssets;\n}\n}  // namespace " + ns + "\n";

    std::string header =
        "// Generated by the asset tool; do not edit.\n#pragma once\n\n#include \"shell/assets.h\"\n\n"
        "namespace " +
        ns +
        " {\n// The embedded files; static, never changes.\n"
        "const pixmill::shell::EmbeddedAssets& " +
        fn + "();\n}  // namespace " + ns + "\n";
    return Table{std::move(src), std::move(header)};
}

}  // namespace pixmill::shell::embed
