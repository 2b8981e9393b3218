#pragma once

#include <libheif/heif.h>

#include <cstdint>

#include "core/src/container/isobmff.h"

namespace pixmill {

// What libheif reads through the reader interface: the first |size| bytes of a file, by |read|,
// so memory follows the image rather than the file's length.
struct HeifInput {
    isobmff::ReadAt read;
    std::uint64_t size = 0;
    std::int64_t position = 0;  // of libheif's reading
};

// The reader interface whose user data is a HeifInput.
extern const heif_reader kHeifInputReader;

}  // namespace pixmill
