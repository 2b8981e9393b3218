/*
 * Keeps one running instance per key for each user: the first start binds an abstract Unix socket
 * named from the key, and later starts connect to it and ask the holder to come forward.
 * claim_instance keeps the bound listener, reports that the holder took the request, or gives up
 * without a listener. serve() then watches the listener on the GLib main loop and passes the
 * startup id of each well-formed request to the raise callback. The exchange is one line each way:
 * "raise <id>" and then "ok".
 */
#include "shell/instance.h"

#include <glib-unix.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace pixmill::shell {

namespace {

// An abstract socket goes with the process that holds it: no file is left
// behind by a crash, and binding it decides the first start without a race.
sockaddr_un socket_address(const std::string& name, socklen_t& length) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The name is cut to fit after the leading zero byte that marks the address as abstract.
    const std::size_t n = std::min(name.size(), sizeof address.sun_path - 1);
    std::memcpy(address.sun_path + 1, name.data(), n);  // sun_path[0] == 0: abstract
    // The length counts only the bytes used: abstract names are not zero-terminated, so any
    // padding counted here would become part of the name.
    length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + n);
    return address;
}

bool same_user(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    // Accepts only a peer running as the same uid; if getsockopt fails, the peer is treated as
    // another user.
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::getuid();
}

void set_timeout(int fd, int option, std::chrono::milliseconds limit) {
    timeval tv{};
    // Splits the limit, e.g. 1500 ms gives 1 s and 500000 µs.
    tv.tv_sec = limit.count() / 1000;
    tv.tv_usec = (limit.count() % 1000) * 1000;
    (void)::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

bool send_all(int fd, const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        // MSG_NOSIGNAL makes a peer that has gone away show up as an error rather than raising
        // SIGPIPE.
        ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += std::size_t(n);
    }
    return true;
}

// Up to the first line break; false when the peer went before it.
bool read_line(int fd, std::string& line) {
    line.clear();
    char c;
    // Reads one byte at a time so that nothing past the line break is consumed; a line of 4096
    // bytes or more counts as a failure.
    while (line.size() < 4096) {
        ssize_t n = ::recv(fd, &c, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (c == '\n') return true;
        line += c;
    }
    return false;
}

enum class Handover { Taken, Gone, Refused };

// Asks the holder to come to the front; Gone when it ended meanwhile.
Handover hand_over(const sockaddr_un& address, socklen_t length, const std::string& startup_id) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Handover::Refused;
    // Stays Gone when the connect fails, for instance because the holder ended and freed the name,
    // and also when the request or its "ok" does not go through.
    Handover result = Handover::Gone;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
        if (!same_user(fd)) {
            result = Handover::Refused;
        } else {
            set_timeout(fd, SO_RCVTIMEO, std::chrono::seconds(10));
            std::string answer;
            if (send_all(fd, "raise " + startup_id + "\n") && read_line(fd, answer) && answer == "ok")
                result = Handover::Taken;
        }
    }
    ::close(fd);
    return result;
}

std::uint64_t fnv1a(std::string_view text) {
    // Hashes each byte by XOR and then multiply, so the same key always gives the same socket
    // name.
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

}  // namespace

std::string instance_socket_name(std::string_view key) {
    char name[64];
    // Gives "pixmill-<uid>-" followed by 16 hex digits, so keys are kept apart per user, and the
    // name always fits in 64 bytes.
    std::snprintf(name, sizeof name, "pixmill-%u-%016llx", unsigned(::getuid()),
                  static_cast<unsigned long long>(fnv1a(key)));
    return name;
}

std::unique_ptr<Instance> claim_instance(std::string_view key, const std::string& startup_id) {
    socklen_t length = 0;
    const sockaddr_un address = socket_address(instance_socket_name(key), length);
    // A holder that ends between our bind and our connect frees the name:
    // try again, a bounded number of times.
    for (int attempt = 0; attempt < 50; ++attempt) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        // A successful bind makes this process the holder; its listening socket is kept in the
        // returned Instance.
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 && ::listen(fd, 16) == 0)
            return std::unique_ptr<Instance>(new Instance(true, fd));
        const int error = errno;
        ::close(fd);
        // Any bind failure other than the name being taken ends the attempts at once.
        if (error != EADDRINUSE) break;
        switch (hand_over(address, length, startup_id)) {
            case Handover::Taken: return std::unique_ptr<Instance>(new Instance(false, -1));
            // A holder run by another user, or a socket that could not be created, still leads to
            // an Instance, created with -1 for its socket.
            case Handover::Refused: return std::unique_ptr<Instance>(new Instance(true, -1));
            case Handover::Gone: break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Also reached after 50 attempts in which the holder kept disappearing, about one second of 20
    // ms pauses.
    return std::unique_ptr<Instance>(new Instance(true, -1));
}

Instance::~Instance() {
    // The watch is removed before the socket is closed, so the callback never runs on a closed
    // descriptor.
    if (m_watch) g_source_remove(m_watch);
    if (m_listener >= 0) ::close(m_listener);
}

void Instance::serve(std::function<void(const std::string& startup_id)> raise) {
    // Does nothing without a listener or when a watch is already set, so only the first call
    // installs a callback.
    if (m_listener < 0 || m_watch) return;
    m_raise = std::move(raise);
    m_watch = g_unix_fd_add(
        m_listener, G_IO_IN,
        [](gint listener, GIOCondition, gpointer data) -> gboolean {
            auto* self = static_cast<Instance*>(data);
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return G_SOURCE_CONTINUE;
            // A later start writes its one line at once; a peer that does not is dropped.
            set_timeout(fd, SO_RCVTIMEO, std::chrono::seconds(1));
            set_timeout(fd, SO_SNDTIMEO, std::chrono::seconds(1));
            std::string line;
            if (same_user(fd) && read_line(fd, line) && line.rfind("raise ", 0) == 0) {
                if (self->m_raise) self->m_raise(line.substr(6));
                (void)send_all(fd, "ok\n");
            }
            ::close(fd);
            // Returning G_SOURCE_CONTINUE keeps the watch, even after a failed accept.
            return G_SOURCE_CONTINUE;
        },
        this);
}

}  // namespace pixmill::shell
