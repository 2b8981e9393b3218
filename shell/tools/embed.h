#pragma once

// The steps of the asset tool, kept apart from its main() so tests can use them.

#include <string>
#include <string_view>
#include <vector>

#include "core/src/base/result.h"

namespace pixmill::shell::embed {

// Texts of the script elements written inside an HTML file (those without a
// src attribute), in document order. Comments are passed over.
std::vector<std::string> inline_scripts(std::string_view html);

// A content-security-policy source for the bytes: 'sha256-<base64>'.
std::string csp_sha256(std::string_view bytes);

Result<std::string, std::string> brotli_compress(std::string_view bytes);

struct Asset {
    std::string key;   // "/" + path below the folder
    std::string data;  // uncompressed bytes
};

struct Table {
    std::string source;  // the C++ definition
    std::string header;  // its declaration
};

// `symbol` is "namespace::function"; the emitted function returns the table.
Result<Table, std::string> emit_table(const std::vector<Asset>& assets, std::string_view symbol,
                                      std::string_view header_name);

}  // namespace pixmill::shell::embed
