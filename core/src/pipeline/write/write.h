#pragma once

// Putting an output file in place so that its path never holds a partly
// written file: the bytes go to a hidden temporary file beside it, which a
// rename then moves onto the path.

#include "core/src/base/conversion_types.h"
#include "core/src/base/image.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <sys/types.h>

namespace pixmill {

// |path| with its last component replaced by |file_name|.
std::filesystem::path sibling_path(const std::filesystem::path& path, const std::string& file_name);

// What the reservation found at the output path.
enum class WriteMode {
    // The path was free: a file that appears there meanwhile (another
    // program's) is never replaced; the write fails with EEXIST instead.
    CreateNew,
    // An existing file is to be replaced: the new bytes reach stable storage
    // before the rename, so a crash cannot leave the old file truncated.
    ReplaceExisting,
};

// The system call that puts a temporary file's bytes on disk.
using WriteCall = ssize_t (*)(int fd, const void* data, std::size_t size);

// How a write treats what stands at the path.
struct WriteOptions {
    WriteMode mode = WriteMode::CreateNew;
    // A symbolic link at the path stays a link: the file it leads to is
    // replaced, in that file's own folder. For the program's own files, which
    // a user may keep elsewhere and link to.
    bool keep_link = false;
    // A file that is replaced hands its permission bits, and where the system
    // allows its owner, to the new one. Otherwise the file has those of a new
    // file: 0666 less the file-creation mask.
    bool keep_mode = false;
    // ::write when null; a test stands in a file that refuses writes.
    WriteCall write_call = nullptr;
};

// Where to write instead when a file appeared at a path that was free at its
// reservation: |path| (the same or another in the same folder), replacing
// what stands there when |replace|.
struct Retarget {
    std::filesystem::path path;
    bool replace = false;
};

// Asked with the path a file appeared at; none fails the write with EEXIST.
using RetargetOutput = std::function<std::optional<Retarget>(const std::filesystem::path& taken)>;

// The one writer of outputs and of the program's own files (settings, window
// layout, preset files). Answers the path written: |output| (the file its
// link leads to, with keep_link), or one that |retarget| gave. Fails with Io
// carrying the operating system's error of the failed step; after a failure
// no temporary file is left, unless removing it failed too, and a replaced
// file keeps its previous content.
ConvertResult<std::filesystem::path> write_atomically(const std::filesystem::path& output, ByteSpan bytes,
                                                      const WriteOptions& options,
                                                      const RetargetOutput& retarget = {});

// An output file: no link followed, the permissions of a new file.
inline ConvertResult<std::filesystem::path> write_atomically(const std::filesystem::path& output,
                                                             ByteSpan bytes, WriteMode mode,
                                                             const RetargetOutput& retarget = {}) {
    return write_atomically(output, bytes, WriteOptions{.mode = mode}, retarget);
}

// The file that |path| names once every symbolic link at its end is followed
// (the path itself when it is no link or does not exist; a dangling link's
// target). Io with the system's error when a link cannot be read.
ConvertResult<std::filesystem::path> link_target(const std::filesystem::path& path);

// A short tag of this machine's boot and pid namespace: a process id means
// something only to processes with the same tag. 0 when the system does not
// tell (no /proc); a known tag is never 0.
std::uint32_t temporary_name_tag();

// The hidden temporary name of process |pid| under |tag|: fixed in length
// whatever the output's name, so a long output name still fits the file
// system's limit. |unique| tells apart the temporary files of one process.
std::string temporary_file_name(long pid, std::uint64_t unique, std::uint32_t tag = temporary_name_tag());

// Removes from |folder| the regular files named like temporary files of
// this machine's boot and pid namespace whose process no longer runs (a run
// killed before its rename). Another machine's files on a shared folder,
// another container's and every other leftover stay. Best effort: errors
// leave things as they are.
void remove_stale_temporary_files(const std::filesystem::path& folder);

}  // namespace pixmill
