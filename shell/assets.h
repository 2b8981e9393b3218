#pragma once

// The front-end files built into the program by the asset tool
// (tools/embed_assets.cpp): each one a brotli stream under its key, plus the
// script hashes that complete the page's content-security policy.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace pixmill::shell {

struct EmbeddedFile {
    std::string_view key;  // the path below the front-end folder, with a leading "/"
    std::span<const unsigned char> brotli;
};

struct PageInlineHashes {
    std::string_view page;                     // key of the HTML file
    std::span<const std::string_view> hashes;  // sources like 'sha256-…' of its inline scripts
};

// Constant tables emitted by the asset tool; all views point at static data.
struct EmbeddedAssets {
    std::span<const EmbeddedFile> files;
    // Open-addressing index over `files`: slot = asset_key_hash(key) masked by
    // (slots.size() - 1), probing linearly; a slot holds file index + 1, 0 when empty.
    std::span<const std::uint32_t> slots;
    std::span<const std::string_view> script_hashes;  // sorted by text
    std::span<const PageInlineHashes> inline_hashes;

    // The file stored under exactly `key`, or nullptr.
    const EmbeddedFile* find(std::string_view key) const;
    // The inline hashes of the page `key` (empty when it has none).
    std::span<const std::string_view> inline_hashes_of(std::string_view key) const;
};

// FNV-1a, 64 bits: shared by the tool that builds the index and by lookups.
constexpr std::uint64_t asset_key_hash(std::string_view key) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : key) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

}  // namespace pixmill::shell
