// Tests only: a step run where file modes bind, for tests of refused permissions. The superuser
// ignores modes, and CI runs as root.
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <vector>

namespace pixmill::testing {

// Runs |step| (with its expectations) as an unprivileged user. As root, in a child process that
// has become nobody, after the folders of |owned| (and what lies below them) are handed to
// nobody so that only their modes refuse it; the child's failures are printed there and fail
// the test here. As anyone else, right here.
inline void as_unprivileged(const std::vector<std::filesystem::path>& owned,
                            const std::function<void()>& step) {
    if (::geteuid() != 0) {
        step();
        return;
    }
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr) << "no user nobody to drop to";
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    for (const auto& top : owned) {
        ASSERT_EQ(::lchown(top.c_str(), uid, gid), 0) << top;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(top))
            ASSERT_EQ(::lchown(entry.path().c_str(), uid, gid), 0) << entry.path();
    }
    std::fflush(nullptr);  // nothing buffered here is written twice
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const bool dropped = ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 &&
                             ::setresuid(uid, uid, uid) == 0;
        if (!dropped) {
            std::fprintf(stderr, "could not become nobody\n");
            ::_exit(3);
        }
        step();
        std::fflush(nullptr);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the unprivileged step died";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the unprivileged step failed (its failures are printed above)";
}

}  // namespace pixmill::testing
