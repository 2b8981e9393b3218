/*
 * Implements the updater's steps on top of the HTTP client, minisign checks, semantic versions and
 * archive installation. create validates the options and fills in the executable and install
 * folder. check tries each feed endpoint in turn and turns the first 2xx response into an optional
 * Update. download fetches the archive and verify checks it against the configured key.
 * check_install_folder and install hand the install folder and the product and "target-arch" key
 * to the archive_install functions, and restart execs the program. The class does not enforce the
 * order of these calls; the caller chains them.
 */
#include "shell/updater/updater.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "core/src/base/os_error.h"
#include "shell/updater/archive_install.h"
#include "shell/updater/http_client.h"
#include "shell/updater/minisign.h"
#include "shell/updater/semver.h"

namespace pixmill {
namespace {

UpdaterError fail(std::string text) { return UpdaterError{std::move(text)}; }

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a replacement that itself contains |from| is
    // not replaced again.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Any 2xx status counts as success; every other status, 3xx included, is a failure here.
bool is_success(long status) { return status >= 200 && status <= 299; }

// A missing key and JSON null both give nullopt. A present non-string value also gives nullopt but
// sets |bad|, which the caller checks once after both fields.
std::optional<std::string> optional_text(const nlohmann::json& feed, const char* key, bool& bad) {
    auto it = feed.find(key);
    if (it == feed.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
        bad = true;
        return std::nullopt;
    }
    return it->get<std::string>();
}

Result<std::optional<Update>, UpdaterError> read_feed(const Bytes& body, const SemVer& current,
                                                      const std::string& platform_key) {
    // The non-throwing parse: with no callback and allow_exceptions false, malformed JSON yields a
    // discarded value instead of an exception.
    nlohmann::json feed = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (feed.is_discarded() || !feed.is_object())
        return unexpected(fail("The update feed is not a JSON object"));
    auto version = feed.find("version");
    if (version == feed.end() || !version->is_string())
        return unexpected(fail("The update feed has no version"));
    auto parsed = parse_semver(version->get<std::string>());
    if (!parsed)
        return unexpected(
            fail("The update feed's version is not a semantic version: " + version->get<std::string>()));
    bool bad = false;
    Update update;
    // Keeps the feed's original text, so any build metadata stays in Update::version even though
    // it does not count in the comparison.
    update.version = version->get<std::string>();
    update.notes = optional_text(feed, "notes", bad);
    update.pub_date = optional_text(feed, "pub_date", bad);
    if (bad) return unexpected(fail("The update feed's notes or pub_date is not a text"));

    auto platforms = feed.find("platforms");
    if (platforms == feed.end() || !platforms->is_object())
        return unexpected(fail("The update feed has no platforms"));
    auto entry = platforms->find(platform_key);
    if (entry == platforms->end() || !entry->is_object())
        return unexpected(fail("The update feed has no entry for " + platform_key));
    auto url = entry->find("url");
    auto signature = entry->find("signature");
    if (url == entry->end() || !url->is_string() || signature == entry->end() || !signature->is_string())
        return unexpected(
            fail("The update feed's entry for " + platform_key + " lacks its url or signature"));
    update.url = url->get<std::string>();
    update.signature = signature->get<std::string>();

    // The whole feed, platform entry included, must be well formed even when nothing newer is
    // offered. An equal or lower version, e.g. feed 0.1.0 with 0.1.0 running, gives an empty
    // optional.
    if (compare_semver(*parsed, current) <= 0) return std::optional<Update>{};
    return std::optional<Update>{std::move(update)};
}

}  // namespace

// Unknown keys are ignored. A missing endpoints or pubkey keeps its default (an empty list or
// empty text), which create then rejects.
Result<UpdaterOptions, UpdaterError> updater_options_from_config(const nlohmann::json& entry) {
    if (!entry.is_object()) return unexpected(fail("The updater configuration is not an object"));
    UpdaterOptions options;
    auto endpoints = entry.find("endpoints");
    if (endpoints != entry.end()) {
        if (!endpoints->is_array()) return unexpected(fail("The updater's endpoints are not a list"));
        for (const auto& e : *endpoints) {
            if (!e.is_string()) return unexpected(fail("An updater endpoint is not a text"));
            options.endpoints.push_back(e.get<std::string>());
        }
    }
    auto pubkey = entry.find("pubkey");
    if (pubkey != entry.end()) {
        if (!pubkey->is_string()) return unexpected(fail("The updater's public key is not a text"));
        options.pubkey = pubkey->get<std::string>();
    }
    return options;
}

Result<Updater, UpdaterError> Updater::create(UpdaterOptions options) {
    if (options.endpoints.empty()) return unexpected(fail("No update endpoint is configured"));
    // The key is parsed here only to validate it; verify parses it again from the stored text.
    if (auto key = parse_minisign_public_key(options.pubkey); !key) return unexpected(std::move(key).error());
    if (!parse_semver(options.current_version))
        return unexpected(fail("The running version is not a semantic version: " + options.current_version));
    std::error_code ec;
    if (options.executable.empty()) {
        // Read now: once the folder is swapped, the link names a deleted file.
        options.executable = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return unexpected(fail("The running program cannot be found: " + ec.message()));
    }
    // When executable was given but install_dir was not, the given executable's folder is used.
    if (options.install_dir.empty()) options.install_dir = options.executable.parent_path();
    Updater updater;
    updater.m_options = std::move(options);
    return updater;
}

Result<std::optional<Update>, UpdaterError> Updater::check() const {
    // create already rejected a current_version that does not parse, so parse_semver gives a value
    // here.
    SemVer current = *parse_semver(m_options.current_version);
    std::string platform_key = m_options.target + "-" + m_options.arch;
    // Holds the error from the last endpoint tried; when every endpoint fails, only that error is
    // returned.
    UpdaterError last;
    for (const std::string& endpoint : m_options.endpoints) {
        HttpRequest request;
        request.url = endpoint;
        replace_all(request.url, "{{target}}", m_options.target);
        replace_all(request.url, "{{arch}}", m_options.arch);
        request.accept = "application/json";
        request.ca_bundle = m_options.ca_bundle;
        request.connect_timeout_ms = m_options.connect_timeout_ms;
        request.timeout_ms = m_options.check_timeout_ms;
        // Limits the feed body to 16 MiB (16 << 20 bytes).
        request.max_bytes = 16 << 20;
        auto response = http_get(request);
        if (!response) {
            last = std::move(response).error();
            continue;
        }
        if (!is_success(response->status)) {
            last = fail("Update request failed with status: " + std::to_string(response->status));
            continue;
        }
        // The first endpoint that answers with a 2xx status decides the result. A malformed feed
        // there is returned as an error, and later endpoints are not tried.
        return read_feed(response->body, current, platform_key);
    }
    return unexpected(std::move(last));
}

Result<Bytes, UpdaterError> Updater::download(const Update& update) const {
    HttpRequest request;
    // The archive URL is used exactly as given in the feed; no {{target}} or {{arch}} substitution
    // is done here.
    request.url = update.url;
    request.accept = "application/octet-stream";
    request.ca_bundle = m_options.ca_bundle;
    request.connect_timeout_ms = m_options.connect_timeout_ms;
    request.timeout_ms = m_options.download_timeout_ms;
    request.max_bytes = m_options.max_download_bytes;
    auto response = http_get(request);
    if (!response) return unexpected(std::move(response).error());
    if (!is_success(response->status))
        return unexpected(fail("Download request failed with status: " + std::to_string(response->status)));
    return std::move(response->body);
}

Result<void, UpdaterError> Updater::verify(std::span<const std::uint8_t> archive,
                                           std::string_view signature) const {
    auto key = parse_minisign_public_key(m_options.pubkey);
    if (!key) return unexpected(std::move(key).error());
    return verify_minisign(archive, signature, *key);
}

Result<void, UpdaterError> Updater::check_install_folder() const {
    // The platform key "target-arch", e.g. "linux-x86_64", is the same one that check() looks up
    // in the feed.
    return check_app_folder(m_options.install_dir,
                            {m_options.product, m_options.target + "-" + m_options.arch});
}

Result<void, UpdaterError> Updater::install(std::span<const std::uint8_t> archive) const {
    return install_archive(archive, m_options.install_dir,
                           {m_options.product, m_options.target + "-" + m_options.arch});
}

Result<void, UpdaterError> Updater::restart() const {
    // argv[0] is the executable's full path, since execv does not search PATH.
    std::vector<std::string> args{m_options.executable.string()};
    args.insert(args.end(), m_options.restart_args.begin(), m_options.restart_args.end());
    std::vector<char*> argv;
    // |args| must stay alive until execv, because argv points into its strings.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Flushes every stdio stream, since unwritten buffers vanish when execv replaces the process
    // image.
    std::fflush(nullptr);
    execv(argv[0], argv.data());
    // Saves errno at once, before building the message can change it.
    int err = errno;
    return unexpected(fail("The new version cannot be started: " + os_error_text(err)));
}

}  // namespace pixmill
