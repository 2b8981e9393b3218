// WebP through libwebp's incremental decoder: the file is read in chunks and decoded straight
// into the RGBA rows of the output image. The ICC profile comes from the ICCP chunk of the
// extended format; the animation test is the extended header's animation flag.

#include <webp/decode.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "core/src/pipeline/decode/decoders.h"

namespace pixmill::decoders {
namespace {

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::uint32_t kMaxProfile = 64u << 20;
// Room for the headers of compressed alpha beyond the byte a pixel of raw alpha.
constexpr std::uint64_t kAlphaSlack = 64 * 1024;
// A lossless pixel takes at most four 15-bit codes, under 8 bytes; the slack holds the
// transforms and the codes' own tables.
constexpr std::uint64_t kLosslessBytesPerPixel = 8;
constexpr std::uint64_t kLosslessSlack = 1 << 20;

const char* status_text(VP8StatusCode status) {
    switch (status) {
        case VP8_STATUS_OUT_OF_MEMORY: return "WebP decoder ran out of memory";
        case VP8_STATUS_INVALID_PARAM: return "invalid WebP decoding parameter";
        case VP8_STATUS_BITSTREAM_ERROR: return "invalid WebP bitstream";
        case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported WebP feature";
        case VP8_STATUS_SUSPENDED:
        case VP8_STATUS_NOT_ENOUGH_DATA: return "WebP data ends too early";
        default: return "WebP decoding failed";
    }
}

std::optional<std::uint64_t> file_size(std::FILE* in) {
    struct stat st {};
    if (::fstat(::fileno(in), &st) != 0 || st.st_size < 0) return std::nullopt;
    return std::uint64_t(st.st_size);
}

// The bytes that libwebp is given, in pieces taken from memory or from ranges of the file.
class Stream {
public:
    explicit Stream(std::FILE* file) : m_file(file) {}

    void add_bytes(Bytes bytes) { m_pieces.push_back({std::move(bytes), 0, 0, false}); }
    void add_file(std::uint64_t at, std::uint64_t size) { m_pieces.push_back({{}, at, size, true}); }

    // Up to |n| bytes; fewer only at the end of the stream or on a read error.
    std::size_t read(std::uint8_t* dst, std::size_t n) {
        std::size_t got = 0;
        while (got < n && m_index < m_pieces.size()) {
            const Piece& piece = m_pieces[m_index];
            const std::uint64_t size = piece.from_file ? piece.size : piece.bytes.size();
            const std::size_t want = std::size_t(std::min<std::uint64_t>(n - got, size - m_offset));
            std::size_t took = want;
            if (!piece.from_file) {
                std::memcpy(dst + got, piece.bytes.data() + m_offset, want);
            } else {
                // The file's position is asked each time: the profile and the canvas are read
                // from the same stream between pieces.
                if (!seek_to(m_file, piece.at + m_offset)) return got;
                took = std::fread(dst + got, 1, want, m_file);
                if (took < want) {
                    m_offset += took;
                    return got + took;
                }
            }
            got += took;
            m_offset += took;
            if (m_offset == size) ++m_index, m_offset = 0;
        }
        return got;
    }

    bool error() const { return std::ferror(m_file) != 0; }

private:
    struct Piece {
        Bytes bytes;
        std::uint64_t at;
        std::uint64_t size;
        bool from_file;
    };
    std::FILE* m_file;
    std::vector<Piece> m_pieces;
    std::size_t m_index = 0;
    std::uint64_t m_offset = 0;  // within the current piece
};

// What libwebp is given of a file, and where its profile lies. libwebp holds everything before
// the image chunk in memory, so for the extended format it gets only the chunks it decodes (the
// header, the alpha and the image) under a RIFF header of their size; the others, however
// large, are passed over by seeking. Any other file goes to libwebp as it is.
struct Layout {
    Stream stream;
    std::optional<RiffChunk> icc;
    // libwebp's encoder stores alpha raw when compressing would make it larger, so an alpha
    // chunk beyond a byte a pixel and some headers is damaged; it is not handed to libwebp.
    bool alpha_too_large = false;
    // What libwebp, given the whole file, finds wrong with the container before any pixel: the
    // RIFF size claims more than the file holds, or the image chunk with its padding does not
    // fit in the RIFF size.
    std::optional<VP8StatusCode> container_error;
};

constexpr std::uint64_t padded(const RiffChunk& c) { return 8 + std::uint64_t(c.size) + (c.size & 1); }

Layout layout_of(std::FILE* in) {
    Layout layout{Stream(in), std::nullopt, false, std::nullopt};
    std::uint8_t riff[12];
    const auto size = file_size(in);
    if (size && read_at(in, 0, riff, 12) && std::uint64_t(le32(riff + 4)) + 8 > *size)
        layout.container_error = VP8_STATUS_NOT_ENOUGH_DATA;
    std::optional<RiffChunk> vp8x, alpha, image;
    bool image_part_seen = false;
    int index = 0;
    walk_webp_chunks(in, [&](const RiffChunk& c) {
        if (index++ == 0) {
            // libwebp takes no VP8X of another size; it then fails on the file as it is.
            if (!c.is("VP8X") || c.size != 10) return false;
            vp8x = c;
            return true;
        }
        if (c.is("ICCP") && !image_part_seen && !layout.icc) layout.icc = c;
        for (const char* part : {"VP8 ", "VP8L", "ALPH", "ANIM", "ANMF"})
            if (c.is(part)) image_part_seen = true;
        // As libwebp does, the last alpha chunk before the image counts.
        if (c.is("ALPH")) alpha = c;
        if (c.is("VP8 ") || c.is("VP8L")) {
            image = c;
            return false;
        }
        return true;
    });
    if (!vp8x) {
        layout.icc.reset();
        layout.stream.add_file(0, UINT64_MAX);
        return layout;
    }
    std::uint8_t canvas[10];
    if (alpha && read_at(in, vp8x->data_at, canvas, 10)) {
        const std::uint64_t width = (canvas[4] | canvas[5] << 8 | canvas[6] << 16) + 1u;
        const std::uint64_t height = (canvas[7] | canvas[8] << 8 | canvas[9] << 16) + 1u;
        if (alpha->size > width * height + kAlphaSlack) {
            layout.alpha_too_large = true;
            alpha.reset();
        }
    }
    std::uint64_t riff_size = 4 + padded(*vp8x) + (alpha ? padded(*alpha) : 0);
    Bytes image_header;
    std::uint64_t image_bytes = 0;
    if (image) {
        if (image->data_at + padded(*image) - 8 > 8 + std::uint64_t(le32(riff + 4)))
            layout.container_error = layout.container_error.value_or(VP8_STATUS_BITSTREAM_ERROR);
        // Given the whole file, libwebp reads a bitstream on to the file's end, past a chunk
        // size that says less; so does this stream, whose image chunk is declared to end there.
        // libwebp's lossless decoder waits for an eighth of its chunk before it starts and keeps
        // all of it, so there the chunk ends no further than this picture's bitstream can need.
        std::uint32_t declared = image->size;
        image_bytes = padded(*image) - 8;
        const std::uint64_t room = riff_size < 0xFFFF0000u ? 0xFFFF0000u - riff_size : 0;
        const std::uint64_t rest = size.value_or(0) - std::min(size.value_or(0), image->data_at);
        std::uint64_t reach = 0;
        std::uint8_t vp8l[5];
        if (image->is("VP8 ")) {
            reach = rest;
        } else if (read_at(in, image->data_at, vp8l, 5) && vp8l[0] == 0x2F) {
            const std::uint64_t width = (vp8l[1] | (vp8l[2] & 0x3F) << 8) + 1u;
            const std::uint64_t height = (vp8l[2] >> 6 | vp8l[3] << 2 | (vp8l[4] & 0x0F) << 10) + 1u;
            reach = std::min(rest, kLosslessBytesPerPixel * width * height + kLosslessSlack);
        }
        if (image->is("VP8 ") || reach > image_bytes) {
            image_bytes = std::min(reach, room);
            declared = std::uint32_t(image_bytes);
        }
        image_header.assign(image->fourcc, image->fourcc + 4);
        image_header.resize(8);
        put_le32(image_header.data() + 4, declared);
        riff_size += 8 + image_bytes + (image_bytes & 1);
    }
    Bytes header = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'};
    put_le32(header.data() + 4, std::uint32_t(riff_size));
    layout.stream.add_bytes(std::move(header));
    layout.stream.add_file(vp8x->data_at - 8, padded(*vp8x));
    if (alpha) layout.stream.add_file(alpha->data_at - 8, padded(*alpha));
    if (image) {
        layout.stream.add_bytes(std::move(image_header));
        layout.stream.add_file(image->data_at, image_bytes);
    }
    return layout;
}

// The bytes read so far from the start of the stream.
struct Head {
    Stream& stream;
    Bytes bytes;
    bool at_end = false;

    // Reads until at least |n| bytes are held or the stream ends; false if it ended first. Grows
    // a chunk at a time, so a size field that claims more than the file holds costs nothing.
    bool ensure(std::size_t n) {
        while (bytes.size() < n && !at_end) {
            const std::size_t want = std::min(n - bytes.size(), kChunk);
            const std::size_t old = bytes.size();
            bytes.resize(old + want);
            const std::size_t got = stream.read(bytes.data() + old, want);
            bytes.resize(old + got);
            if (got < want) at_end = true;
        }
        return bytes.size() >= n;
    }
};

DecodeResult<WebPBitstreamFeatures> read_features(Head& head) {
    WebPBitstreamFeatures features;
    for (std::size_t want = 64;; want *= 2) {
        head.ensure(want);
        const VP8StatusCode status = WebPGetFeatures(head.bytes.data(), head.bytes.size(), &features);
        if (status == VP8_STATUS_OK) return features;
        if (status != VP8_STATUS_NOT_ENOUGH_DATA || head.at_end) {
            if (head.stream.error()) return unexpected(ImageError::io(EIO));
            return unexpected(ImageError::format(status_text(status)));
        }
    }
}

// The ICCP chunk, which the container places before any image data.
std::optional<Bytes> read_icc(std::FILE* in, const std::optional<RiffChunk>& chunk) {
    if (!chunk || chunk->size == 0 || chunk->size > kMaxProfile) return std::nullopt;
    Bytes profile(chunk->size);
    if (!read_at(in, chunk->data_at, profile.data(), profile.size())) return std::nullopt;
    return profile;
}

struct IDecoderDelete {
    void operator()(WebPIDecoder* d) const { WebPIDelete(d); }
};

}  // namespace

bool walk_webp_chunks(std::FILE* in, const std::function<bool(const RiffChunk&)>& visit) {
    const auto size = file_size(in);
    if (!size) return false;
    return walk_riff_chunks(
        [in](std::uint64_t offset, void* dst, std::size_t n) { return read_at(in, offset, dst, n); }, *size,
        visit);
}

DecodeResult<PixelSize> probe_webp(std::FILE* in) {
    Layout layout = layout_of(in);
    Head head{layout.stream, {}};
    auto features = read_features(head);
    if (!features) return unexpected(features.error());
    return PixelSize{std::uint32_t(features->width), std::uint32_t(features->height)};
}

DecodeResult<bool> webp_is_animated(std::FILE* in) {
    Layout layout = layout_of(in);
    Head head{layout.stream, {}};
    auto features = read_features(head);
    if (!features) return unexpected(features.error());
    return features->has_animation != 0;
}

DecodeResult<Decoded> decode_webp(std::FILE* in, Image* reuse) {
    Layout layout = layout_of(in);
    Head head{layout.stream, {}};
    auto features = read_features(head);
    if (!features) return unexpected(features.error());
    if (features->has_animation)
        return unexpected(ImageError::format(status_text(VP8_STATUS_UNSUPPORTED_FEATURE)));
    if (features->width <= 0 || features->height <= 0)
        return unexpected(ImageError::format("invalid WebP size"));
    if (layout.alpha_too_large)
        return unexpected(ImageError::format("WebP alpha data larger than its picture"));
    if (layout.container_error) return unexpected(ImageError::format(status_text(*layout.container_error)));
    const std::uint32_t width = std::uint32_t(features->width), height = std::uint32_t(features->height);
    if (auto ok = check_allocation(width, height); !ok) return unexpected(ok.error());
    std::optional<Bytes> icc = read_icc(in, layout.icc);

    Image image = acquire_image(reuse, width, height);
    WebPDecBuffer output;
    if (!WebPInitDecBuffer(&output))
        return unexpected(ImageError::format(status_text(VP8_STATUS_INVALID_PARAM)));
    output.colorspace = MODE_RGBA;
    output.is_external_memory = 1;
    output.u.RGBA.rgba = image.data();
    output.u.RGBA.stride = int(image.stride());
    output.u.RGBA.size = image.byte_size();
    std::unique_ptr<WebPIDecoder, IDecoderDelete> decoder(WebPINewDecoder(&output));
    if (!decoder) return unexpected(ImageError::format(status_text(VP8_STATUS_OUT_OF_MEMORY)));

    VP8StatusCode status = WebPIAppend(decoder.get(), head.bytes.data(), head.bytes.size());
    head.bytes = Bytes();
    auto chunk = std::make_unique<std::uint8_t[]>(kChunk);
    while (status == VP8_STATUS_SUSPENDED) {
        const std::size_t n = layout.stream.read(chunk.get(), kChunk);
        if (n == 0) break;
        status = WebPIAppend(decoder.get(), chunk.get(), n);
    }
    decoder.reset();
    if (status != VP8_STATUS_OK) {
        if (layout.stream.error()) return unexpected(ImageError::io(EIO));
        return unexpected(ImageError::format(status_text(status)));
    }
    return Decoded{std::move(image), std::move(icc)};
}

}  // namespace pixmill::decoders
