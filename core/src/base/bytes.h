#pragma once

// Byte buffers: owned (Bytes) and borrowed (ByteSpan, valid only while its
// owner lives and is not resized).

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace pixmill {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

inline std::uint16_t le16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }
inline std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}
inline std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
inline void put_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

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

}  // namespace pixmill
