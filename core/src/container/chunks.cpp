#include "core/src/container/chunks.h"

#include <algorithm>

namespace pixmill {

bool walk_riff_chunks(const ReadAt& read, std::uint64_t size,
                      const std::function<bool(const RiffChunk&)>& visit) {
    std::uint8_t header[12];
    if (size < 12 || !read(0, header, 12)) return false;
    if (std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WEBP", 4) != 0) return false;
    const std::uint64_t end = std::min<std::uint64_t>(size, 8 + std::uint64_t(le32(header + 4)));
    std::uint64_t at = 12;
    while (end >= at && end - at >= 8) {
        std::uint8_t chunk[8];
        // libwebp passes over a chunk of any FourCC; eight zero bytes are taken as the zeros
        // that follow a container, so that a walk does not crawl through them.
        if (!read(at, chunk, 8) || std::all_of(chunk, chunk + 8, [](std::uint8_t b) { return b == 0; }))
            break;
        RiffChunk c{};
        std::memcpy(c.fourcc, chunk, 4);
        c.data_at = at + 8;
        c.size = le32(chunk + 4);
        if (c.size > end - c.data_at || !visit(c)) break;
        at = c.data_at + c.size + (c.size & 1);
    }
    return true;
}

}  // namespace pixmill
