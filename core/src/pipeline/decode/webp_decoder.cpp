// WebP through libwebp's incremental decoder: the file is read in chunks and decoded straight
// into the RGBA rows of the output image. The ICC profile comes from the ICCP chunk of the
// extended format; the animation test is the extended header's animation flag.

#include <webp/decode.h>

#include <cstring>
#include <memory>

#include "core/src/pipeline/decode/decoders.h"

namespace pixmill::decoders {
namespace {

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::uint32_t kMaxProfile = 64u << 20;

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

// The bytes read so far from the start of the file.
struct Head {
    std::FILE* file;
    Bytes bytes;
    bool at_end = false;

    // Reads until at least |n| bytes are held or the file ends; false if it ended first. Grows
    // a chunk at a time, so a size field that claims more than the file holds costs nothing.
    bool ensure(std::size_t n) {
        while (bytes.size() < n && !at_end) {
            const std::size_t want = std::min(n - bytes.size(), kChunk);
            const std::size_t old = bytes.size();
            bytes.resize(old + want);
            const std::size_t got = std::fread(bytes.data() + old, 1, want, file);
            bytes.resize(old + got);
            if (got < want) at_end = true;
        }
        return bytes.size() >= n;
    }
};

std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

DecodeResult<WebPBitstreamFeatures> read_features(Head& head) {
    WebPBitstreamFeatures features;
    for (std::size_t want = 64;; want *= 2) {
        head.ensure(want);
        const VP8StatusCode status = WebPGetFeatures(head.bytes.data(), head.bytes.size(), &features);
        if (status == VP8_STATUS_OK) return features;
        if (status != VP8_STATUS_NOT_ENOUGH_DATA || head.at_end) {
            if (std::ferror(head.file)) return unexpected(ImageError::io(EIO));
            return unexpected(ImageError::format(status_text(status)));
        }
    }
}

// The ICCP chunk, which the container places before any image data.
std::optional<Bytes> read_icc(Head& head) {
    if (!head.ensure(20) || std::memcmp(head.bytes.data() + 12, "VP8X", 4) != 0) return std::nullopt;
    std::uint64_t pos = 12;
    while (head.ensure(std::size_t(pos) + 8)) {
        const std::uint8_t* chunk = head.bytes.data() + pos;
        const std::uint32_t size = le32(chunk + 4);
        if (std::memcmp(chunk, "ICCP", 4) == 0) {
            if (size == 0 || size > kMaxProfile || !head.ensure(std::size_t(pos + 8 + size)))
                return std::nullopt;
            const std::uint8_t* data = head.bytes.data() + pos + 8;
            return Bytes(data, data + size);
        }
        for (const char* image_chunk : {"VP8 ", "VP8L", "ALPH", "ANIM", "ANMF"})
            if (std::memcmp(chunk, image_chunk, 4) == 0) return std::nullopt;
        pos += 8 + std::uint64_t(size) + (size & 1);
        if (pos > 0xFFFFFFFFull) return std::nullopt;
    }
    return std::nullopt;
}

struct IDecoderDelete {
    void operator()(WebPIDecoder* d) const { WebPIDelete(d); }
};

}  // namespace

DecodeResult<PixelSize> probe_webp(std::FILE* in) {
    Head head{in, {}};
    auto features = read_features(head);
    if (!features) return unexpected(features.error());
    return PixelSize{std::uint32_t(features->width), std::uint32_t(features->height)};
}

DecodeResult<bool> webp_is_animated(std::FILE* in) {
    Head head{in, {}};
    auto features = read_features(head);
    if (!features) return unexpected(features.error());
    return features->has_animation != 0;
}

DecodeResult<Decoded> decode_webp(std::FILE* in, Image* reuse) {
    Head head{in, {}};
    auto features = read_features(head);
    if (!features) return unexpected(features.error());
    if (features->has_animation)
        return unexpected(ImageError::format(status_text(VP8_STATUS_UNSUPPORTED_FEATURE)));
    if (features->width <= 0 || features->height <= 0)
        return unexpected(ImageError::format("invalid WebP size"));
    const std::uint32_t width = std::uint32_t(features->width), height = std::uint32_t(features->height);
    if (auto ok = check_allocation(width, height); !ok) return unexpected(ok.error());
    std::optional<Bytes> icc = read_icc(head);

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
        const std::size_t n = std::fread(chunk.get(), 1, kChunk, in);
        if (n == 0) break;
        status = WebPIAppend(decoder.get(), chunk.get(), n);
    }
    decoder.reset();
    if (status != VP8_STATUS_OK) {
        if (std::ferror(in)) return unexpected(ImageError::io(EIO));
        return unexpected(ImageError::format(status_text(status)));
    }
    return Decoded{std::move(image), std::move(icc)};
}

}  // namespace pixmill::decoders
