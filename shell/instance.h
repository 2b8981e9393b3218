#pragma once

// One running program per key (for the program: per data folder) and user
// on this machine. The first start holds the key's name; a later start hands
// over to it, which brings its window to the front, and ends.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace pixmill::shell {

class Instance {
public:
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    // False for a later start whose request the first one has taken.
    bool primary() const { return m_primary; }
    // The first start, on the main thread before its loop runs: |raise| runs
    // there for every later start, with that start's startup id ("" when it
    // had none).
    void serve(std::function<void(const std::string& startup_id)> raise);

    struct Impl;

private:
    friend std::unique_ptr<Instance> claim_instance(std::string_view key, const std::string& startup_id);
    explicit Instance(bool primary, int listener) : m_primary(primary), m_listener(listener) {}
    bool m_primary;
    int m_listener;  // -1 when not held
    unsigned m_watch = 0;
    std::function<void(const std::string&)> m_raise;
};

// Before the toolkit starts. When another process of this user holds |key|,
// it is asked to come to the front (with |startup_id|) and the answer is a
// later start; otherwise this process holds the key. A holder that cannot be
// reached, or one of another user, leaves this process to run on its own.
std::unique_ptr<Instance> claim_instance(std::string_view key, const std::string& startup_id);

// The name of |key| in the machine's namespace of abstract sockets.
std::string instance_socket_name(std::string_view key);

}  // namespace pixmill::shell
