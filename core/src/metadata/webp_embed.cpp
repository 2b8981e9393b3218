/*
 * Rewrites a WebP file so that it carries the given ICC profile and EXIF block. read_chunks splits
 * the RIFF body into chunks, and the canvas size and alpha come from the first VP8X chunk or else
 * from the first VP8 or VP8L bitstream. The output is a fresh VP8X chunk, the new ICCP chunk, the
 * old chunks other than VP8X, ICCP and EXIF in their order, and then the new EXIF chunk. The RIFF
 * size is patched in last.
 */
#include "core/src/metadata/embed_chunks.h"

#include <cstring>
#include <string_view>

namespace pixmill::detail {

namespace {

constexpr std::uint8_t kFlagIcc = 0x20;
constexpr std::uint8_t kFlagAlpha = 0x10;
constexpr std::uint8_t kFlagExif = 0x08;

// A chunk's 8-byte header is its FourCC and a little-endian size. Data of odd size is followed by
// one pad byte, so 5 bytes of data take 14 in all.
struct Chunk {
    std::size_t offset;  // of the FourCC
    std::size_t data_size;
    const std::uint8_t* data(ByteSpan file) const { return file.data() + offset + 8; }
    std::size_t padded_total() const { return 8 + data_size + (data_size & 1); }
};

void put_le24(Bytes& out, std::uint32_t v) {
    out.push_back(std::uint8_t(v));
    out.push_back(std::uint8_t(v >> 8));
    out.push_back(std::uint8_t(v >> 16));
}

void put_le32(Bytes& out, std::uint32_t v) {
    put_le24(out, v);
    out.push_back(std::uint8_t(v >> 24));
}

bool is(ByteSpan file, const Chunk& c, std::string_view fourcc) {
    return std::memcmp(file.data() + c.offset, fourcc.data(), 4) == 0;
}

void append_chunk(Bytes& out, std::string_view fourcc, ByteSpan data) {
    out.insert(out.end(), fourcc.begin(), fourcc.end());
    put_le32(out, std::uint32_t(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    if (data.size() & 1) out.push_back(0);
}

// Chunks run from offset 12 to the end given by the RIFF size (its value plus 8). Bytes after that
// end are ignored, and a header or padded chunk that crosses it fails the whole read.
std::optional<std::vector<Chunk>> read_chunks(ByteSpan file) {
    if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0 ||
        std::memcmp(file.data() + 8, "WEBP", 4) != 0)
        return std::nullopt;
    const std::uint64_t end = std::uint64_t(le32(file.data() + 4)) + 8;
    if (end > file.size() || end < 12) return std::nullopt;
    std::vector<Chunk> chunks;
    std::uint64_t at = 12;
    while (at < end) {
        if (end - at < 8) return std::nullopt;
        const Chunk chunk{std::size_t(at), le32(file.data() + at + 4)};
        if (chunk.padded_total() > end - at) return std::nullopt;
        chunks.push_back(chunk);
        at += chunk.padded_total();
    }
    return chunks;
}

struct Canvas {
    std::uint32_t width;  // in pixels, not minus one
    std::uint32_t height;
    bool alpha;
};

std::optional<Canvas> canvas_of_vp8(const std::uint8_t* d, std::size_t size) {
    // Frame tag (3 bytes), then a key frame's start code and 14-bit sizes.
    if (size < 10 || (d[0] & 1) != 0 || d[3] != 0x9D || d[4] != 0x01 || d[5] != 0x2A) return std::nullopt;
    // The masks keep 14 bits of each little-endian size, so 0x90 0x01 gives a width of 400. A key
    // frame needs the low bit of the first byte clear.
    return Canvas{std::uint32_t((d[6] | d[7] << 8) & 0x3FFF), std::uint32_t((d[8] | d[9] << 8) & 0x3FFF),
                  false};
}

std::optional<Canvas> canvas_of_vp8l(const std::uint8_t* d, std::size_t size) {
    if (size < 5 || d[0] != 0x2F) return std::nullopt;
    // After the 0x2F byte, bits 0-13 hold width minus one, bits 14-27 hold height minus one and
    // bit 28 holds alpha, so all-zero bits give a 1 by 1 canvas.
    const std::uint32_t bits = le32(d + 1);
    return Canvas{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1, ((bits >> 28) & 1) != 0};
}

}  // namespace

std::optional<Bytes> embed_webp_metadata(ByteSpan file, const CarriedMetadata& carried) {
    const auto chunks = read_chunks(file);
    if (!chunks) return std::nullopt;

    std::optional<Canvas> canvas;
    std::uint8_t vp8x_alpha = 0;
    bool has_alph = false;
    for (const Chunk& c : *chunks) {
        if (is(file, c, "VP8X") && !canvas) {
            if (c.data_size < 10) return std::nullopt;
            const std::uint8_t* d = c.data(file);
            vp8x_alpha = d[0] & kFlagAlpha;
            canvas = Canvas{(d[4] | d[5] << 8 | d[6] << 16) + 1u, (d[7] | d[8] << 8 | d[9] << 16) + 1u,
                            vp8x_alpha != 0};
        }
        if (is(file, c, "ALPH")) has_alph = true;
    }
    // Without a VP8X chunk, the first VP8 or VP8L chunk decides the canvas, and an ALPH chunk
    // anywhere also marks it as having alpha.
    if (!canvas) {
        for (const Chunk& c : *chunks) {
            if (is(file, c, "VP8 "))
                canvas = canvas_of_vp8(c.data(file), c.data_size);
            else if (is(file, c, "VP8L"))
                canvas = canvas_of_vp8l(c.data(file), c.data_size);
            else
                continue;
            break;
        }
        if (!canvas) return std::nullopt;
        canvas->alpha = canvas->alpha || has_alph;
    }
    // Only a VP8 frame header can give a size of 0. Such a file is refused before width - 1 is
    // written.
    if (canvas->width == 0 || canvas->height == 0) return std::nullopt;

    // Metadata over 0xFFFFFFF0 bytes is left out and its flag cleared, so the chunk size fits its
    // 32-bit field. Old ICCP and EXIF chunks are always dropped below, even when nothing replaces
    // them.
    const bool icc = carried.icc && carried.icc->size() <= 0xFFFFFFF0u;
    const bool exif = carried.exif && carried.exif->size() <= 0xFFFFFFF0u;
    std::uint8_t flags = (icc ? kFlagIcc : 0) | (exif ? kFlagExif : 0) | (canvas->alpha ? kFlagAlpha : 0);

    Bytes out;
    out.reserve(file.size() + 18 + (icc ? carried.icc->size() + 9 : 0) +
                (exif ? carried.exif->size() + 9 : 0));
    out.insert(out.end(), {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'});
    const std::uint8_t vp8x[10] = {flags,
                                   0,
                                   0,
                                   0,
                                   std::uint8_t(canvas->width - 1),
                                   std::uint8_t((canvas->width - 1) >> 8),
                                   std::uint8_t((canvas->width - 1) >> 16),
                                   std::uint8_t(canvas->height - 1),
                                   std::uint8_t((canvas->height - 1) >> 8),
                                   std::uint8_t((canvas->height - 1) >> 16)};
    append_chunk(out, "VP8X", vp8x);
    if (icc) append_chunk(out, "ICCP", *carried.icc);
    for (const Chunk& c : *chunks) {
        if (is(file, c, "VP8X") || is(file, c, "ICCP") || is(file, c, "EXIF")) continue;
        out.insert(out.end(), file.begin() + c.offset, file.begin() + c.offset + c.padded_total());
    }
    if (exif) append_chunk(out, "EXIF", *carried.exif);
    // The RIFF size counts everything after its own field: the output length minus 8.
    if (out.size() - 8 > 0xFFFFFFFFu) return std::nullopt;
    const std::uint32_t riff_size = std::uint32_t(out.size() - 8);
    out[4] = std::uint8_t(riff_size);
    out[5] = std::uint8_t(riff_size >> 8);
    out[6] = std::uint8_t(riff_size >> 16);
    out[7] = std::uint8_t(riff_size >> 24);
    return out;
}

}  // namespace pixmill::detail
