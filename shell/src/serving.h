#pragma once

// Answering page requests from the embedded assets: lookup, decompression,
// content type and the completed content-security policy.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/assets.h"

namespace pixmill::shell {

struct CspConfig {
    std::string policy;                 // "" serves pages without a policy header
    std::vector<std::string> verbatim;  // directives to which nothing is added
};

// Appends the hashes to the script directive of `policy` unless that directive
// is listed in `verbatim`; every other directive stays as written.
std::string complete_csp(std::string_view policy, std::span<const std::string> verbatim,
                         std::span<const std::string_view> script_hashes,
                         std::span<const std::string_view> inline_hashes);

std::string_view content_type_for(std::string_view key);

// One whole brotli stream; nullopt when it is damaged, truncated or followed by
// extra bytes.
std::optional<std::string> decompress_brotli(std::span<const unsigned char> stream);

struct AssetResponse {
    std::string body;
    std::string content_type;
    std::string csp;  // empty for files that carry no policy
};

// nullopt means "not found": no such key, or a stream that does not decompress.
std::optional<AssetResponse> serve_asset(const EmbeddedAssets& assets, std::string_view key,
                                         const CspConfig& csp);

}  // namespace pixmill::shell
