/*
 * Performs a single HTTP or HTTPS GET with libcurl and collects the body in memory, up to
 * request.max_bytes. Library setup happens once per process. Each call then makes its own easy
 * handle and header list, held by unique_ptrs so every return path frees them. A transfer error or
 * an oversized body becomes an UpdaterError; otherwise the status of the final response, after at
 * most ten redirects, is returned with the body.
 */
#include "shell/updater/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace pixmill {
namespace {

// Shared by http_get and write_body through CURLOPT_WRITEDATA. too_large lets http_get tell an
// overrun apart from other failures.
struct Sink {
    Bytes* body;
    std::uint64_t max_bytes;
    bool too_large = false;
};

// Returning fewer bytes than offered makes libcurl abort the transfer. With max_bytes 1000 and 900
// bytes held, a 100-byte chunk still fits exactly, but a 101-byte chunk is refused and none of it
// is kept.
std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    std::size_t n = size * count;
    if (sink->body->size() + n > sink->max_bytes) {
        sink->too_large = true;
        return 0;
    }
    sink->body->insert(sink->body->end(), data, data + n);
    return n;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Result<HttpResponse, UpdaterError> http_get(const HttpRequest& request) {
    static std::once_flag once;
    static CURLcode init_code = CURLE_OK;
    // curl_global_init runs only once, and its code is kept, so after a failed start every later
    // call returns that same error.
    std::call_once(once, [] { init_code = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (init_code != CURLE_OK) return unexpected(UpdaterError{curl_easy_strerror(init_code)});

    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return unexpected(UpdaterError{"The network library could not start"});
    std::string accept = "Accept: " + request.accept;
    std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, accept.c_str()));

    HttpResponse response;
    Sink sink{&response.body, request.max_bytes};
    char error[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    // Signals would reach other threads of the application.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, request.connect_timeout_ms);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, request.timeout_ms);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Pixmill-Updater");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    if (!request.ca_bundle.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_bundle.c_str());

    CURLcode code = curl_easy_perform(c);
    // Checked before code, because the refused chunk also makes curl_easy_perform fail with a less
    // telling write error.
    if (sink.too_large)
        return unexpected(
            UpdaterError{"The response is larger than " + std::to_string(request.max_bytes) + " bytes"});
    // The buffer starts zeroed, so an empty one means libcurl wrote no detail, and the generic
    // text for code is used instead.
    if (code != CURLE_OK) return unexpected(UpdaterError{error[0] ? error : curl_easy_strerror(code)});
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

}  // namespace pixmill
