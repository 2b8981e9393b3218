#pragma once

// One HTTP GET through libcurl. Proxies come from the usual environment
// variables (libcurl reads them); certificates from the system store unless
// |ca_bundle| names a file.

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/src/base/bytes.h"
#include "core/src/base/result.h"
#include "shell/updater/updater.h"

namespace pixmill {

struct HttpRequest {
    std::string url;
    std::string accept;
    std::filesystem::path ca_bundle;
    long connect_timeout_ms = 15'000;
    long timeout_ms = 30'000;
    std::uint64_t max_bytes = std::uint64_t{1} << 30;
};

struct HttpResponse {
    long status = 0;
    Bytes body;
};

// Fails only when no response arrived; any status is a response.
Result<HttpResponse, UpdaterError> http_get(const HttpRequest& request);

}  // namespace pixmill
