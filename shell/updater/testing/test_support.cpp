/*
 * Test helpers that drive real external programs: minisign for keys and signatures, Python scripts
 * for tar archives and an HTTPS server, and openssl for the server's certificate. run_command
 * forks a child with stdin from /dev/null and stdout and stderr on one pipe. It collects the
 * output with read_all under a deadline, then reaps the child with wait_child. The helpers report
 * failures by throwing std::runtime_error through die. The Python script paths come from the
 * PIXMILL_UPDATER_TESTING_DIR macro.
 */
#include "shell/updater/testing/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace pixmill::testing {
namespace {

// Prefers /usr/bin/python3 when it exists; otherwise execvp/execlp search PATH for python3.
std::string python_program() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

[[noreturn]] void die(const std::string& what) { throw std::runtime_error(what); }

}  // namespace

TempDir::TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, hence pattern.data(). canonical resolves any
    // symlinks in the temp path.
    std::string pattern = (fs::temp_directory_path() / "pixmill-updater-XXXXXX").string();
    if (!mkdtemp(pattern.data())) die("mkdtemp failed");
    m_path = fs::canonical(pattern);
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
    fs::remove_all(m_path, ec);
}

std::string read_all(int fd, int timeout_s) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    char buf[4096];
    while (true) {
        // The time left is recomputed on every turn, so timeout_s bounds the whole read rather
        // than each poll.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        // A poll timeout or error ends reading. read returning 0 means end of file, which comes
        // once every write end of the pipe is closed.
        if (r <= 0) break;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

int wait_child(pid_t pid, int timeout_s) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    int status = 0;
    while (true) {
        // Polls with WNOHANG every 10 ms so that the deadline can be checked between tries.
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0) return -1;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // Reaps the killed child so that it does not linger as a zombie; the result is -1, as
            // for a timeout.
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Death by a signal also gives -1, so -1 cannot tell a timeout from a crash.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

CommandResult run_command(const std::vector<std::string>& argv, int timeout_s) {
    int out[2];
    // O_CLOEXEC keeps the pipe ends out of programs started later. dup2 does not copy that flag,
    // so the child's program keeps descriptors 1 and 2.
    if (pipe2(out, O_CLOEXEC) != 0) die("pipe failed");
    pid_t pid = fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // _exit skips the atexit handlers and stdio buffers that the child inherited through fork;
        // 127 is the usual status for a program that could not be started.
        _exit(127);
    }
    // The parent must close its copy of the write end, or read_all would never see end of file.
    close(out[1]);
    CommandResult result;
    result.output = read_all(out[0], timeout_s);
    close(out[0]);
    // Reading may already have used up timeout_s; the child then gets 5 more seconds before it is
    // killed.
    result.status = wait_child(pid, 5);
    return result;
}

void write_text(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream f(path, std::ios::binary);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!f) die("cannot write " + path.string());
}

std::string read_text(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

Bytes read_bytes(const fs::path& path) {
    std::string text = read_text(path);
    return Bytes(text.begin(), text.end());
}

std::string base64(std::string_view data) {
    // sodium_base64_encoded_len counts the terminating NUL, which sodium_bin2base64 writes.
    std::string out(sodium_base64_encoded_len(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data.data()),
                      data.size(), sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();  // the terminating NUL
    return out;
}

MinisignKey make_minisign_key(const fs::path& dir, const std::string& name) {
    // Both file names are derived from |name| inside |dir|. minisign_sign later uses the secret
    // file's stem as the key name in signature file names.
    MinisignKey key{dir / (name + ".key"), dir / (name + ".pub"), {}};
    CommandResult r = run_command(
        {"minisign", "-G", "-W", "-f", "-p", key.public_file.string(), "-s", key.secret.string()});
    if (r.status != 0) die("minisign -G failed: " + r.output);
    key.pubkey_base64 = base64(read_text(key.public_file));
    return key;
}

std::string minisign_sign(const MinisignKey& key, const fs::path& file, bool legacy) {
    // E.g. data.bin signed with good.key gives data.bin.good.minisig, or
    // data.bin.good.legacy.minisig when legacy is set.
    fs::path sig = file.string() + "." + key.secret.stem().string() + (legacy ? ".legacy" : "") + ".minisig";
    std::vector<std::string> argv{"minisign", "-S",         "-s", key.secret.string(), "-m", file.string(),
                                  "-x",       sig.string(), "-t", "signed for a test"};
    if (legacy) argv.push_back("-l");
    CommandResult r = run_command(argv);
    if (r.status != 0) die("minisign -S failed: " + r.output);
    return base64(read_text(sig));
}

void make_tar(const fs::path& out, const nlohmann::json& entries, bool gzip) {
    // The entries reach the script as a JSON file written beside the output path; "plain" is
    // passed only when gzip is false.
    fs::path spec = out.string() + ".entries.json";
    write_text(spec, entries.dump());
    std::vector<std::string> argv{python_program(), PIXMILL_UPDATER_TESTING_DIR "/make_tar.py", out.string(),
                                  spec.string()};
    if (!gzip) argv.push_back("plain");
    CommandResult r = run_command(argv);
    if (r.status != 0) die("make_tar.py failed: " + r.output);
}

std::unique_ptr<HttpsServer> HttpsServer::start(const fs::path& root, const fs::path& dir) {
    std::unique_ptr<HttpsServer> server(new HttpsServer);
    server->m_cert = dir / "cert.pem";
    server->m_log = dir / "requests.log";
    fs::path key = dir / "cert-key.pem";
    CommandResult r =
        run_command({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                     "-nodes", "-keyout", key.string(), "-out", server->m_cert.string(), "-days", "2",
                     "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    if (r.status != 0) die("openssl failed: " + r.output);
    write_text(server->m_log, "");

    // The parent keeps the write end of |in| as the server's stdin until destruction. The server
    // prints its port as the first line on |out|.
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) die("pipe failed");
    std::string python = python_program();
    std::string script = PIXMILL_UPDATER_TESTING_DIR "/https_server.py";
    pid_t pid = fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        execlp(python.c_str(), python.c_str(), script.c_str(), root.c_str(), server->m_cert.c_str(),
               key.c_str(), server->m_log.c_str(), "300", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    server->m_pid = pid;
    server->m_stdin = in[1];
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char c;
    // Reads one byte at a time until a newline arrives or 30 seconds pass. End of file or a read
    // error stops early, leaving a partial or empty line.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) continue;
        if (read(out[0], &c, 1) != 1) break;
        line += c;
    }
    close(out[0]);
    // atoi gives 0 for an empty or non-numeric line, which the next check turns into a throw. The
    // unique_ptr then runs the destructor, which stops the child.
    server->m_port = std::atoi(line.c_str());
    if (server->m_port <= 0) die("the test server did not start");
    return server;
}

HttpsServer::~HttpsServer() {
    // Closes the server's stdin, sends SIGTERM, then waits up to 5 seconds, after which wait_child
    // sends SIGKILL.
    if (m_stdin >= 0) close(m_stdin);
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        wait_child(m_pid, 5);
    }
}

// Each non-empty log line is one JSON object; a line that is not valid JSON makes parse throw.
std::vector<nlohmann::json> HttpsServer::requests() const {
    std::vector<nlohmann::json> out;
    std::istringstream lines(read_text(m_log));
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
}

// Truncates the log, so requests() afterwards lists only requests received from then on.
void HttpsServer::clear_requests() const { write_text(m_log, ""); }

// Binding to port 0 lets the kernel choose a free loopback port, which getsockname reads back.
int unused_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // Left bound and never listening for the life of the test: connections are
    // refused, and no test running beside this one can take the port meanwhile.
    return ntohs(addr.sin_port);
}

}  // namespace pixmill::testing
