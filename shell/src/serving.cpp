/*
 * Serves assets embedded in the program, each stored compressed with Brotli. A key is looked up in
 * an open-addressing hash table and decompressed with a 64 MiB cap. Its content type comes from
 * the file extension. HTML pages also get a Content-Security-Policy in which the script-src
 * directive is extended with the build's script hashes and the page's inline-script hashes.
 */
#include "shell/src/serving.h"

#include <brotli/decode.h>

#include <algorithm>

namespace pixmill::shell {

const EmbeddedFile* EmbeddedAssets::find(std::string_view key) const {
    if (slots.empty()) return nullptr;
    // The mask covers every slot only when slots.size() is a power of two. With 8 slots, a hash of
    // 13 starts at slot 5 and probes 6, 7, 0, and so on.
    const std::size_t mask = slots.size() - 1;
    std::size_t slot = static_cast<std::size_t>(asset_key_hash(key)) & mask;
    for (std::size_t probes = 0; probes < slots.size(); ++probes) {
        std::uint32_t entry = slots[slot];
        // A zero entry marks an empty slot and ends the probe. Entry n refers to files[n-1], and
        // an entry beyond files also ends the lookup.
        if (entry == 0 || entry > files.size()) return nullptr;
        if (files[entry - 1].key == key) return &files[entry - 1];
        slot = (slot + 1) & mask;
    }
    return nullptr;
}

std::span<const std::string_view> EmbeddedAssets::inline_hashes_of(std::string_view key) const {
    for (const auto& page : inline_hashes)
        if (page.page == key) return page.hashes;
    // A page with no inline scripts of its own gets an empty span.
    return {};
}

static std::string_view trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// Splits the policy on ';', trims each directive, drops empty ones and rejoins them with "; ". For
// example, "default-src 'self';  script-src 'self' ;" with one script hash h becomes "default-src
// 'self'; script-src 'self' h".
std::string complete_csp(std::string_view policy, std::span<const std::string> verbatim,
                         std::span<const std::string_view> script_hashes,
                         std::span<const std::string_view> inline_hashes) {
    // When "script-src" is listed as verbatim, that directive is copied as written and gets no
    // hashes.
    const bool script_verbatim = std::find(verbatim.begin(), verbatim.end(), "script-src") != verbatim.end();
    std::string out;
    while (!policy.empty()) {
        std::size_t semi = policy.find(';');
        std::string_view directive = trim(policy.substr(0, semi));
        policy = semi == std::string_view::npos ? std::string_view{} : policy.substr(semi + 1);
        if (directive.empty()) continue;
        if (!out.empty()) out += "; ";
        out += directive;
        // The name runs up to the first space or tab and is compared case-sensitively.
        std::string_view name = directive.substr(0, directive.find_first_of(" \t"));
        if (name == "script-src" && !script_verbatim) {
            for (auto list : {script_hashes, inline_hashes})
                for (std::string_view h : list) {
                    out += ' ';
                    out += h;
                }
        }
    }
    return out;
}

std::string_view content_type_for(std::string_view key) {
    struct Type {
        std::string_view ext, type;
    };
    static constexpr Type kTypes[] = {
        {".html", "text/html"},     {".htm", "text/html"},       {".css", "text/css"},
        {".js", "text/javascript"}, {".mjs", "text/javascript"}, {".json", "application/json"},
        {".png", "image/png"},      {".svg", "image/svg+xml"},   {".ico", "image/x-icon"},
    };
    // Suffix match in table order, case-sensitive, so ".HTML" falls through to octet-stream.
    for (const auto& t : kTypes)
        if (key.size() >= t.ext.size() && key.substr(key.size() - t.ext.size()) == t.ext) return t.type;
    return "application/octet-stream";
}

std::optional<std::string> decompress_brotli(std::span<const unsigned char> stream) {
    // Our assets are small; a stream that claims more than this is not ours.
    constexpr std::size_t kLimit = 64u << 20;
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::nullopt;
    std::string out;
    const uint8_t* next_in = stream.data();
    size_t avail_in = stream.size();
    // Starting at NEEDS_MORE_OUTPUT makes the loop run at least once; it stops at success, error,
    // or when the decoder needs input that the stream no longer has.
    BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        uint8_t buffer[16384];
        uint8_t* next_out = buffer;
        size_t avail_out = sizeof buffer;
        r = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - avail_out);
        // The check runs after each 16 KiB chunk, so decoding stops soon after the output passes
        // 64 MiB.
        if (out.size() > kLimit) r = BROTLI_DECODER_RESULT_ERROR;
    }
    BrotliDecoderDestroyInstance(state);
    // A truncated stream ends in NEEDS_MORE_INPUT and fails here; so does a complete stream
    // followed by extra bytes, through the avail_in check.
    if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
    return out;
}

static bool is_html(std::string_view key) { return content_type_for(key) == "text/html"; }

std::optional<AssetResponse> serve_asset(const EmbeddedAssets& assets, std::string_view key,
                                         const CspConfig& csp) {
    const EmbeddedFile* file = assets.find(key);
    // A missing key and an asset that fails to decompress both give nullopt.
    if (!file) return std::nullopt;
    std::optional<std::string> body = decompress_brotli(file->brotli);
    if (!body) return std::nullopt;
    AssetResponse response{std::move(*body), std::string(content_type_for(key)), {}};
    // Non-HTML assets, and HTML when no policy is configured, get an empty csp. HTML gets the
    // shared script hashes plus those of its own page.
    if (is_html(key) && !csp.policy.empty())
        response.csp =
            complete_csp(csp.policy, csp.verbatim, assets.script_hashes, assets.inline_hashes_of(key));
    return response;
}

}  // namespace pixmill::shell
