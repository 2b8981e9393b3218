#pragma once

// Real peers for the updater's tests: a local HTTPS server, minisign keys and
// signatures made by the minisign command, tar archives made by Python.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/base/image.h"

namespace pixmill::testing {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

struct CommandResult {
    int status = -1;     // exit status; -1 when it was killed or timed out
    std::string output;  // standard output and error together
};

// Runs a program found on PATH; gives up and kills it after |timeout_s|.
CommandResult run_command(const std::vector<std::string>& argv, int timeout_s = 60);

// Reads everything from |fd| until it closes or |timeout_s| passes.
std::string read_all(int fd, int timeout_s);

// Waits for a child; kills it when it is not done within |timeout_s|.
// Gives the exit status, or -1.
int wait_child(pid_t pid, int timeout_s);

void write_text(const fs::path& path, std::string_view text);
std::string read_text(const fs::path& path);
Bytes read_bytes(const fs::path& path);
std::string base64(std::string_view data);

struct MinisignKey {
    fs::path secret;
    fs::path public_file;
    std::string pubkey_base64;  // the public-key file, base64-encoded
};

MinisignKey make_minisign_key(const fs::path& dir, const std::string& name);

// Gives the base64 encoding of the signature file, which is written beside
// |file| as FILE.KEYNAME[.legacy].minisig.
std::string minisign_sign(const MinisignKey& key, const fs::path& file, bool legacy = false);

// |entries|: [{"name", "type", "data", "link", "mode"}], see make_tar.py.
void make_tar(const fs::path& out, const nlohmann::json& entries, bool gzip = true);

class HttpsServer {
public:
    // Serves the files below |root| on 127.0.0.1 with a certificate made now
    // for 127.0.0.1 (written to |dir|).
    static std::unique_ptr<HttpsServer> start(const fs::path& root, const fs::path& dir);
    ~HttpsServer();

    std::string base_url() const { return "https://127.0.0.1:" + std::to_string(m_port); }
    const fs::path& ca_bundle() const { return m_cert; }
    // One {"path", "accept"} object per GET received so far.
    std::vector<nlohmann::json> requests() const;
    void clear_requests() const;

private:
    HttpsServer() = default;
    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_port = 0;
    fs::path m_cert;
    fs::path m_log;
};

// A port on 127.0.0.1 where nothing listens, held for the life of the process.
int unused_port();

}  // namespace pixmill::testing
