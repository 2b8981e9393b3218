/*
 * Tests the atomic writer through its public calls: sibling paths, per-case outcomes and
 * leftovers, error texts, a write call that stops taking bytes, temporary names and their tag,
 * retargeting, permissions under a umask, a read-only folder, concurrent readers, and the order of
 * system calls seen from outside. Each case gets a fresh TempDir, so the folder's entries
 * afterwards can be compared with exactly the list the case expects. Tests that need another pid
 * namespace or a syscall trace run the write_probe program through run_command instead of calling
 * in-process.
 */
#include "core/src/pipeline/write/write.h"

#include "core/src/metadata/test_support.h"
#include "core/src/testing/unprivileged_test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <thread>

namespace pixmill {
namespace {

namespace fs = std::filesystem;
using namespace pixmill::testing;

// Each case gives a path, the new last component and the result; a trailing slash counts as an
// empty last component, so "/out/" with "x" gives "/out/x", and an empty path gives just the name.
TEST(SiblingPath, ReplacesTheLastComponent) {
    struct Case {
        fs::path path;
        const char* name;
        fs::path expected;
    } cases[] = {
        {"/out/photo.webp", "photo_2.webp", "/out/photo_2.webp"},
        {"photo.webp", ".photo.webp.1.tmp", ".photo.webp.1.tmp"},
        {"/a/b/c", "x", "/a/b/x"},
        {"/out/", "x", "/out/x"},
        {"", "x", "x"},
    };
    for (const Case& c : cases) EXPECT_EQ(sibling_path(c.path, c.name), c.expected) << c.path;
}

// The string's characters as bytes, with no terminating NUL, in the form write_file and read_file
// take and return.
Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Names in |dir| sorted byte-wise, so the listing compares with a case's expected list whatever
// order the directory yields; a leftover hidden temporary file would show up here too.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Permission bits of |p| including setuid, setgid and sticky (07777); 0 when stat fails, a value
// no case expects.
mode_t permissions(const fs::path& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Sets the process-wide file-creation mask for one scope and puts the earlier one back on
// destruction; being process-wide, it applies to any thread creating files meanwhile.
class UmaskGuard {
public:
    explicit UmaskGuard(mode_t mask) : m_old(umask(mask)) {}
    ~UmaskGuard() { umask(m_old); }

private:
    mode_t m_old;
};

// Each case prepares the folder, writes "new" to |output| in its mode, then checks the error (0
// meaning success), the content when |after| is set, and the whole folder listing, which shows no
// temporary file stayed behind.
TEST(WriteAtomically, OutcomesAndWhatIsLeft) {
    const std::string bad_name = "\xFF.png";                       // not UTF-8
    // The name can be this long because the temporary name has a fixed length instead of growing
    // with the output's name.
    const std::string long_name = std::string(251, 'n') + ".png";  // 255 bytes
    // In the dangling-link case the listing holds "out.png" but no "nowhere", so the link itself
    // was replaced by a regular file rather than written through; "sub/" names the folder itself
    // and fails like any taken path, with EEXIST.
    struct Case {
        const char* name;
        std::function<void(const fs::path& dir)> setup;
        std::string output;  // relative to the folder
        WriteMode mode;
        int error;                         // 0: written
        std::optional<std::string> after;  // the output's content afterwards
        std::vector<std::string> left;     // the folder's entries afterwards
    } cases[] = {
        {"new file", [](const fs::path&) {}, "out.png", WriteMode::CreateNew, 0, "new", {"out.png"}},
        {"replaces an existing file",
         [](const fs::path& d) { write_file(d / "out.png", text_bytes("old")); },
         "out.png",
         WriteMode::ReplaceExisting,
         0,
         "new",
         {"out.png"}},
        {"a file that appeared meanwhile is kept",
         [](const fs::path& d) { write_file(d / "out.png", text_bytes("theirs")); },
         "out.png",
         WriteMode::CreateNew,
         EEXIST,
         "theirs",
         {"out.png"}},
        {"a dangling link counts as free",
         [](const fs::path& d) { fs::create_symlink(d / "nowhere", d / "out.png"); },
         "out.png",
         WriteMode::CreateNew,
         0,
         "new",
         {"out.png"}},
        {"output names a folder, replacing",
         [](const fs::path& d) { fs::create_directory(d / "out.png"); },
         "out.png",
         WriteMode::ReplaceExisting,
         EISDIR,
         std::nullopt,
         {"out.png"}},
        {"output names a folder, new",
         [](const fs::path& d) { fs::create_directory(d / "out.png"); },
         "out.png",
         WriteMode::CreateNew,
         EEXIST,
         std::nullopt,
         {"out.png"}},
        {"parent is a file",
         [](const fs::path& d) { write_file(d / "file", text_bytes("x")); },
         "file/out.png",
         WriteMode::CreateNew,
         ENOTDIR,
         std::nullopt,
         {"file"}},
        {"missing folder",
         [](const fs::path&) {},
         "missing/out.png",
         WriteMode::CreateNew,
         ENOENT,
         std::nullopt,
         {}},
        {"longest output name the file system takes",
         [](const fs::path&) {},
         long_name,
         WriteMode::CreateNew,
         0,
         "new",
         {long_name}},
        {"long name replacing",
         [&](const fs::path& d) { write_file(d / long_name, text_bytes("old")); },
         long_name,
         WriteMode::ReplaceExisting,
         0,
         "new",
         {long_name}},
        {"non-UTF-8 name: the output keeps its bytes",
         [](const fs::path&) {},
         bad_name,
         WriteMode::CreateNew,
         0,
         "new",
         {bad_name}},
        {"no file name",
         [](const fs::path& d) { fs::create_directory(d / "sub"); },
         "sub/",
         WriteMode::CreateNew,
         EEXIST,
         std::nullopt,
         {"sub"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.setup(dir.path());
        // The mode-only overload passes default options, so no link is followed and the file gets
        // new-file permissions.
        const auto result = write_atomically(dir.path() / c.output, text_bytes("new"), c.mode);
        if (c.error == 0) {
            EXPECT_TRUE(result) << format_convert_error(result.error());
        } else {
            ASSERT_FALSE(result);
            // Errors compare as whole ConvertError values, so both the Io kind and the errno must
            // match.
            EXPECT_EQ(result.error(), ConvertError::io(c.error)) << format_convert_error(result.error());
        }
        // Content is checked only where the case sets it: after a folder, missing-parent or
        // parent-is-file failure there is no regular file at |output| to read.
        if (c.after) {
            EXPECT_EQ(read_file(dir.path() / c.output), text_bytes(*c.after));
        }
        // Compared for failures as well as successes, since a failed write must also remove its
        // temporary file.
        EXPECT_EQ(entries(dir.path()), c.left);
    }
}

// With "theirs" already at the path, CreateNew fails with EEXIST, and the expected text is the
// system's own message for that errno followed by its number.
TEST(WriteAtomically, ErrorTextIsTheSystemsOwn) {
    TempDir dir;
    write_file(dir / "out.png", text_bytes("theirs"));
    const auto result = write_atomically(dir / "out.png", text_bytes("new"), WriteMode::CreateNew);
    ASSERT_FALSE(result);
    EXPECT_EQ(format_convert_error(result.error()), "File exists (os error 17)");
}

// A file that takes a few bytes and then none: the write fails with its own
// text instead of trying forever, and the path keeps what it held.
TEST(WriteAtomically, AFileThatTakesNothingFails) {
    // Static so that the captureless lambda, which must convert to the plain function pointer
    // WriteCall, can still count calls; reset before each mode.
    static std::atomic<int> calls;
    const WriteCall refusing = [](int fd, const void* data, std::size_t size) -> ssize_t {
        switch (calls.fetch_add(1)) {
            // First call: 2 of the 9 bytes of "new bytes" reach the file; second call: 0, which
            // the writer must treat as an end instead of retrying.
            case 0: return ::write(fd, data, std::min<std::size_t>(size, 2));
            case 1: return 0;
            default: errno = EIO; return -1;  // ends a writer that would try again
        }
    };
    for (const WriteMode mode : {WriteMode::CreateNew, WriteMode::ReplaceExisting}) {
        SCOPED_TRACE(int(mode));
        TempDir dir;
        if (mode == WriteMode::ReplaceExisting) write_file(dir / "out.png", text_bytes("theirs"));
        calls = 0;
        const auto result = write_atomically(dir / "out.png", text_bytes("new bytes"),
                                             WriteOptions{.mode = mode, .write_call = refusing});
        ASSERT_FALSE(result);
        EXPECT_EQ(format_convert_error(result.error()), "failed to write whole buffer");
        // Exactly two calls: the writer stops at the zero return, whereas a third call would reach
        // the EIO branch and give a different error text.
        EXPECT_EQ(calls, 2);
        // On failure a replaced file keeps "theirs" with no temporary beside it; for a new file
        // the folder ends empty.
        if (mode == WriteMode::ReplaceExisting) {
            EXPECT_EQ(read_file(dir / "out.png"), text_bytes("theirs"));
            EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"out.png"});
        } else {
            EXPECT_TRUE(entries(dir.path()).empty());
        }
    }
}

// The temporary name is hidden, of one length whatever the output's name,
// carries the process id, and differs from file to file.
TEST(WriteAtomically, TemporaryNamesAreShortAndUnique) {
    // Pid 4711 and pid 2147483647 with counters 1 and ~0ull give names of one size, so the name is
    // fixed-width whatever the numbers are.
    const std::string a = temporary_file_name(4711, 1), b = temporary_file_name(4711, 2);
    EXPECT_EQ(a.front(), '.');
    EXPECT_NE(a, b);
    EXPECT_EQ(a.size(), temporary_file_name(2147483647, ~0ull).size());
    EXPECT_LT(a.size(), 64u);
    EXPECT_NE(a.find("4711"), std::string::npos);
    // The same counter under different pids must differ, so two processes writing beside one
    // output never choose the same temporary name.
    EXPECT_NE(temporary_file_name(4711, 1), temporary_file_name(4712, 1));
}

// The tag in temporary names is one for every process of this boot and
// pid namespace, and another in a new pid namespace (a container), whose
// process ids mean nothing here.
TEST(WriteAtomically, TemporaryNamesCarryTheBootAndPidNamespace) {
    // A zero tag would mean the system does not report it; the checks below need a known tag,
    // which is never 0.
    const std::uint32_t tag = temporary_name_tag();
    ASSERT_NE(tag, 0u) << "this system tells its boot id and pid namespace";
    char hex[9];
    // The tag appears in names as eight zero-padded lowercase hex digits, the same format
    // write_probe prints.
    std::snprintf(hex, sizeof hex, "%08x", unsigned(tag));
    EXPECT_NE(temporary_file_name(4711, 1).find(hex), std::string::npos);
    // Flipping one bit of the tag changes the name but not its length.
    EXPECT_NE(temporary_file_name(4711, 1, tag), temporary_file_name(4711, 1, tag ^ 1));
    EXPECT_EQ(temporary_file_name(4711, 1, tag ^ 1).size(), temporary_file_name(4711, 1).size());

    // A separate process in the same pid namespace must print the same tag followed by a newline.
    const auto here = run_command(quoted(PIXMILL_WRITE_PROBE) + " tag");
    ASSERT_EQ(here.status, 0) << here.output;
    EXPECT_EQ(here.output, std::string(hex) + "\n");
    // A user namespace of its own lets the test make a pid namespace without root.
    const auto contained =
        run_command("unshare --user --map-root-user --pid --fork " + quoted(PIXMILL_WRITE_PROBE) + " tag");
    ASSERT_EQ(contained.status, 0) << contained.output;
    // Eight hex digits plus the newline make 9 characters: the contained process also got a known
    // tag, just a different one.
    EXPECT_EQ(contained.output.size(), 9u) << contained.output;
    EXPECT_NE(contained.output, here.output);
}

// A file that appeared at the free path before the rename is kept; the
// bytes go where the retarget says, or the write fails with EEXIST.
TEST(WriteAtomically, RetargetWhenTheFreePathWasTaken) {
    // out.png and out.png.taken both exist before the write, so CreateNew finds its path taken and
    // asks the retarget; an offer that is taken too, such as "out.png.taken", leads to another
    // question, and an exhausted list ends with EEXIST.
    struct Case {
        const char* name;
        std::vector<std::string> offers;  // what the retarget answers, in turn
        std::optional<std::string> written;
        std::vector<std::string> left;
    } cases[] = {
        {"next free name", {"out_2.png"}, "out_2.png", {"out.png", "out.png.taken", "out_2.png"}},
        {"taken again, then free",
         {"out.png.taken", "out_3.png"},
         "out_3.png",
         {"out.png", "out.png.taken", "out_3.png"}},
        {"no other name", {}, std::nullopt, {"out.png", "out.png.taken"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir / "out.png", text_bytes("theirs"));
        write_file(dir / "out.png.taken", text_bytes("theirs"));
        std::size_t asked = 0;
        const auto result = write_atomically(dir / "out.png", text_bytes("new"), WriteMode::CreateNew,
                                             [&](const fs::path&) -> std::optional<Retarget> {
                                                 if (asked >= c.offers.size()) return std::nullopt;
                                                 // |replace| stays false, so each offered path is
                                                 // used only if free.
                                                 return Retarget{dir / c.offers[asked++]};
                                             });
        if (c.written) {
            ASSERT_TRUE(result) << format_convert_error(result.error());
            EXPECT_EQ(*result, dir / *c.written);
            EXPECT_EQ(read_file(*result), text_bytes("new"));
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), ConvertError::io(EEXIST));
        }
        // Whatever the outcome, the file that stood at out.png keeps its content.
        EXPECT_EQ(read_file(dir / "out.png"), text_bytes("theirs"));
        std::vector<std::string> left = c.left;
        std::sort(left.begin(), left.end());
        EXPECT_EQ(entries(dir.path()), left);
    }
}

// New-file permissions are 0666 less the umask: 022 gives 0644, 077 gives 0600, 0 gives 0666; the
// replacing case starts from a 0755 file and still expects 0644, because the mode-only overload
// leaves keep_mode off.
TEST(WriteAtomically, PermissionsOfANewFile) {
    struct Case {
        mode_t umask;
        WriteMode mode;
        bool existing;
        mode_t expected;
    } cases[] = {
        {022, WriteMode::CreateNew, false, 0644},
        {0, WriteMode::CreateNew, false, 0666},
        {077, WriteMode::CreateNew, false, 0600},
        {022, WriteMode::ReplaceExisting, true, 0644},  // not the replaced file's 0600 / 0755
    };
    for (const Case& c : cases) {
        TempDir dir;
        const auto out = dir / "out.jpg";
        if (c.existing) {
            write_file(out, text_bytes("old"));
            chmod(out.c_str(), 0755);
        }
        // Set after the existing file is prepared, so only the written file is created under the
        // case's mask; the guard restores the mask at the end of each iteration.
        UmaskGuard guard(c.umask);
        ASSERT_TRUE(write_atomically(out, text_bytes("new"), c.mode));
        EXPECT_EQ(permissions(out), c.expected) << "umask " << std::oct << c.umask;
    }
}

TEST(WriteAtomically, ReadOnlyFolderLeavesNothing) {
    TempDir dir;
    fs::create_directory(dir / "ro");
    chmod((dir / "ro").c_str(), 0555);
    // A 0555 folder refuses creating the temporary file, so the write fails with EACCES before
    // anything appears; the body runs through as_unprivileged with the test folder passed in.
    as_unprivileged({dir.path()}, [&] {
        const auto result = write_atomically(dir / "ro" / "out.png", text_bytes("new"), WriteMode::CreateNew);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), ConvertError::io(EACCES));
    });
    // Write permission is given back before listing; the folder must still be empty, so no
    // temporary file was created or one was removed.
    chmod((dir / "ro").c_str(), 0755);
    EXPECT_TRUE(entries(dir / "ro").empty());
}

// A reader that opens the output while it is being replaced again and again
// sees one whole version or the other, never a mixture or a short file.
TEST(WriteAtomically, ReadersNeverSeeAPartialFile) {
    TempDir dir;
    const auto out = dir / "out.webp";
    // Two 1 MiB versions, each a single repeated byte; any torn or short read equals neither and
    // counts as bad.
    const Bytes a(1 << 20, 'a'), b(1 << 20, 'b');
    ASSERT_TRUE(write_atomically(out, a, WriteMode::CreateNew));
    std::atomic<bool> done{false};
    std::atomic<int> bad{0}, reads{0};
    std::thread reader([&] {
        while (!done) {
            const Bytes got = read_file(out);
            if (got != a && got != b) ++bad;
            ++reads;
        }
    });
    // 40 replacements alternating b and a, starting with b, each one a full write and rename over
    // the path the reader keeps opening.
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(write_atomically(out, i % 2 ? a : b, WriteMode::ReplaceExisting));
    done = true;
    reader.join();
    EXPECT_EQ(bad, 0);
    // Checks that the reader ran at least once before |done|, so the zero above means something.
    EXPECT_GT(reads, 0);
}

// The system calls as strace sees them: the temporary file is always a new
// one; replacing flushes the new bytes before the rename; a free path is
// taken with a rename that never replaces.
TEST(WriteAtomically, FlushBeforeReplacingAndNoReplaceWhenFree) {
    ASSERT_TRUE(have_tool("strace")) << "strace is needed";
    // Replacing expects an fsync between write and close and a plain rename; creating expects no
    // fsync and a renameat2 with RENAME_NOREPLACE, so a file appearing meanwhile is not
    // overwritten.
    struct Case {
        const char* mode;
        bool existing;
        std::vector<std::string> calls;
    } cases[] = {
        {"replace", true, {"openat tmp O_EXCL", "write", "fsync", "close", "rename out"}},
        {"create", false, {"openat tmp O_EXCL", "write", "close", "renameat2 out RENAME_NOREPLACE"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        TempDir dir;
        const auto out = dir / "out.png";
        if (c.existing) write_file(out, text_bytes("old"));
        const auto log = dir / "calls.txt";
        // LeakSanitizer cannot run under ptrace; the sanitizer build's probe goes without it.
        const auto run = run_command(
            "ASAN_OPTIONS=detect_leaks=0 strace -qq -e trace=openat,write,fsync,close,rename,renameat2 -o " +
            quoted(log) + " " + quoted(PIXMILL_WRITE_PROBE) + " " + quoted(out) + " " + c.mode);
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(read_file(out), text_bytes("probe bytes"));

        // Follow the temporary file's descriptor from its open to the rename.
        const std::string temp_name = "/.pixmill-";
        // The whole strace log as text, one system call per line.
        std::istringstream in(
            std::string(reinterpret_cast<const char*>(read_file(log).data()), read_file(log).size()));
        std::vector<std::string> calls;
        std::string fd;
        // Only calls on the temporary file count: its descriptor is the "= N" return at the end of
        // its openat line, and renames are matched by the temporary name appearing in their
        // arguments.
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("openat(", 0) == 0 && line.find(temp_name) != std::string::npos) {
                fd = line.substr(line.rfind("= ") + 2);
                calls.push_back(line.find("O_EXCL") != std::string::npos ? "openat tmp O_EXCL"
                                                                         : "openat tmp");
            } else if (!fd.empty() && line.rfind("write(" + fd + ",", 0) == 0) {
                // Consecutive writes collapse into one entry, since the bytes may be split over
                // several write calls.
                if (calls.back() != "write") calls.push_back("write");
            } else if (!fd.empty() && line.rfind("fsync(" + fd + ")", 0) == 0) {
                calls.push_back("fsync");
            } else if (!fd.empty() && line.rfind("close(" + fd + ")", 0) == 0) {
                calls.push_back("close");
                // After close the descriptor number can be reused for other files, so "-" keeps
                // later calls on that number from matching.
                fd = "-";
            } else if (line.rfind("rename(", 0) == 0 && line.find(temp_name) != std::string::npos) {
                calls.push_back("rename out");
            } else if (line.rfind("renameat2(", 0) == 0 && line.find(temp_name) != std::string::npos) {
                calls.push_back(line.find("RENAME_NOREPLACE") != std::string::npos
                                    ? "renameat2 out RENAME_NOREPLACE"
                                    : "renameat2 out");
            }
        }
        EXPECT_EQ(calls, c.calls);
    }
}

}  // namespace
}  // namespace pixmill
