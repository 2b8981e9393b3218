#pragma once

// The system call that puts a temporary file's bytes on disk, replaceable so
// that a test can stand in a file that refuses writes. Process-wide; not for
// the program itself.

#include <sys/types.h>
#include <cstddef>

namespace pixmill {

using WriteCall = ssize_t (*)(int fd, const void* data, std::size_t size);

// Installs |call| (::write when null); answers the one installed before.
WriteCall set_write_call(WriteCall call);

}  // namespace pixmill
