// The chunks and boxes of the container formats (ISO base media, RIFF, PNG), for tests that
// build files by hand.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <vector>

#include "core/src/testing/bytes_test_support.h"

namespace pixmill::testing {

// An ISO base media box: size, type, |body|.
inline std::vector<std::uint8_t> iso_box(const char* type, const std::vector<std::uint8_t>& body) {
    std::vector<std::uint8_t> b;
    put_be32(b, std::uint32_t(8 + body.size()));
    b.insert(b.end(), type, type + 4);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// A RIFF chunk declaring |declared| bytes, padded to an even size when it holds them all.
inline std::vector<std::uint8_t> riff_chunk(const char* fourcc, const std::vector<std::uint8_t>& data,
                                            std::uint32_t declared) {
    std::vector<std::uint8_t> c(fourcc, fourcc + 4);
    put_le32(c, declared);
    c.insert(c.end(), data.begin(), data.end());
    if (data.size() == declared && (declared & 1)) c.push_back(0);
    return c;
}
inline std::vector<std::uint8_t> riff_chunk(const char* fourcc, const std::vector<std::uint8_t>& data) {
    return riff_chunk(fourcc, data, std::uint32_t(data.size()));
}

// A PNG chunk: length, type, |data| and its CRC.
inline std::vector<std::uint8_t> png_chunk(const char* type, const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> c;
    put_be32(c, std::uint32_t(data.size()));
    c.insert(c.end(), type, type + 4);
    c.insert(c.end(), data.begin(), data.end());
    put_be32(c, std::uint32_t(crc32(0L, c.data() + 4, uInt(c.size() - 4))));
    return c;
}

}  // namespace pixmill::testing
