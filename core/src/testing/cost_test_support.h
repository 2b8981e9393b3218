// What a piece of work costs, in measures that a loaded machine does not change: the process's
// CPU time (every thread of it, the libraries' own too) and its read system calls and bytes.
#pragma once

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>

namespace pixmill::testing {

struct Cost {
    double cpu_seconds = 0;        // user and system time of the whole process
    std::uint64_t reads = 0;       // read system calls
    std::uint64_t bytes_read = 0;  // what they returned
};

namespace detail {

inline Cost cost_now() {
    Cost c;
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    c.cpu_seconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") c.bytes_read = value;
        if (key == "syscr:") c.reads = value;
    }
    return c;
}

}  // namespace detail

// The cost of |work|; nothing else may run in the process meanwhile.
inline Cost cost_of(const std::function<void()>& work) {
    const Cost before = detail::cost_now();
    work();
    const Cost after = detail::cost_now();
    return {after.cpu_seconds - before.cpu_seconds, after.reads - before.reads,
            after.bytes_read - before.bytes_read};
}

// The CPU time of the calling thread so far, in seconds.
inline double thread_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The least thread CPU time of |rounds| runs of |work| (the least is what load adds least to).
inline double least_thread_cpu(const std::function<void()>& work, int rounds = 3) {
    double best = 1e9;
    for (int i = 0; i < rounds; ++i) {
        const double start = thread_cpu_seconds();
        work();
        best = std::min(best, thread_cpu_seconds() - start);
    }
    return best;
}

}  // namespace pixmill::testing
