// Peak memory of a piece of work, for tests that bound what a hostile input may take.
#pragma once

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

namespace pixmill::testing {

// Peak resident memory that |work| adds, in MiB, measured in a child process so that earlier
// allocations of the test do not hide it; -1 when |work| failed or the child could not report.
inline long child_peak_mib(const std::function<bool()>& work) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // The child starts with the parent's peak and the free memory it holds;
        // from here on only what the work takes counts.
        ::malloc_trim(0);
        if (FILE* refs = std::fopen("/proc/self/clear_refs", "w")) {
            std::fputs("5", refs);
            std::fclose(refs);
        }
        rusage before{}, after{};
        ::getrusage(RUSAGE_SELF, &before);
        const bool ok = work();
        ::getrusage(RUSAGE_SELF, &after);
        const long grown = ok ? (after.ru_maxrss - before.ru_maxrss) / 1024 : -1;
        (void)!::write(fds[1], &grown, sizeof grown);
        ::_exit(0);
    }
    ::close(fds[1]);
    long grown = -1;
    if (::read(fds[0], &grown, sizeof grown) != sizeof grown) grown = -1;
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return grown;
}

}  // namespace pixmill::testing
