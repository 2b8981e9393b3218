#pragma once

// Byte buffers: owned (Bytes) and borrowed (ByteSpan, valid only while its
// owner lives and is not resized).

#include <cstdint>
#include <span>
#include <vector>

namespace pixmill {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// Whether the four bytes at |type| are a PNG chunk type: ASCII letters only. A walk that meets
// anything else has left the file's chunks.
inline bool is_png_chunk_type(const std::uint8_t* type) {
    for (int i = 0; i < 4; ++i)
        if (!((type[i] >= 'A' && type[i] <= 'Z') || (type[i] >= 'a' && type[i] <= 'z'))) return false;
    return true;
}

}  // namespace pixmill
