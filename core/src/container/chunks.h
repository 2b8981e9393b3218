#pragma once

// The headers of the chunks and boxes that RIFF, PNG and ISO base media files are made of, and
// the walk of a WebP file's RIFF chunks.

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>

#include "core/src/base/bytes.h"

namespace pixmill {

// Whether the four bytes at |fourcc| are printable ASCII, as the type of every RIFF chunk and ISO
// media box is: a walk that meets anything else has left the container.
inline bool is_printable_fourcc(const std::uint8_t* fourcc) {
    for (int i = 0; i < 4; ++i)
        if (fourcc[i] < 0x20 || fourcc[i] > 0x7E) return false;
    return true;
}

// Whether the four bytes at |type| are a PNG chunk type: ASCII letters only. A walk that meets
// anything else has left the file's chunks.
inline bool is_png_chunk_type(const std::uint8_t* type) {
    for (int i = 0; i < 4; ++i)
        if (!((type[i] >= 'A' && type[i] <= 'Z') || (type[i] >= 'a' && type[i] <= 'z'))) return false;
    return true;
}

// The chunk whose eight header bytes (length, type) are at |header|: none when the type is no
// chunk type, the length is beyond PNG's 2^31 - 1, or header, data and CRC do not fit in the
// |left| bytes from the header's start.
struct PngChunkHeader {
    std::uint32_t length;
    const std::uint8_t* type;
    bool is(const char* name) const {
        return type[0] == name[0] && type[1] == name[1] && type[2] == name[2] && type[3] == name[3];
    }
};
inline std::optional<PngChunkHeader> png_chunk_header(const std::uint8_t* header, std::uint64_t left) {
    const std::uint32_t length = be32(header);
    if (length > 0x7FFFFFFFu || !is_png_chunk_type(header + 4) || left < 12 || length > left - 12)
        return std::nullopt;
    return PngChunkHeader{length, header + 4};
}

// A chunk of a WebP file's RIFF container: its FourCC, where its data begins in the file and
// its size (without the pad byte).
struct RiffChunk {
    char fourcc[4];
    std::uint64_t data_at;
    std::uint32_t size;
    bool is(const char* name) const { return std::memcmp(fourcc, name, 4) == 0; }
};

// Reads |n| bytes at |offset|; false when they are not all there.
using ReadAt = std::function<bool(std::uint64_t offset, void* dst, std::size_t n)>;

// Calls |visit| for the chunks of a RIFF WebP file of |size| bytes in order, from header to
// header, reading only the headers through |read|. Stops when |visit| answers false and at the
// container's end: the size its header declares or the file's end, whichever comes first, a
// chunk that does not fit within it, or eight zero bytes (a chunk of any other FourCC is passed
// over, as libwebp passes it over). False when the file holds no RIFF WebP header.
bool walk_riff_chunks(const ReadAt& read, std::uint64_t size,
                      const std::function<bool(const RiffChunk&)>& visit);

}  // namespace pixmill
