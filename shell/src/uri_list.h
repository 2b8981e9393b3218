#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pixmill::shell {

// The local file paths of a text/uri-list (RFC 2483): one URI per line,
// comment lines and URIs that are not local files skipped, percent-escapes
// decoded. A path that would hold a NUL byte is skipped.
std::vector<std::string> paths_from_uri_list(std::string_view list);

}  // namespace pixmill::shell
