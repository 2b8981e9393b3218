#pragma once

// The seam between the dispatch in decode.cpp and the one-file-per-format decoders. Each
// decoder reads from a stdio stream positioned at the start of the file (buffered reading; the
// file is never held whole) and offers: the header size, the RGBA8 decoding with the ICC
// profile, and where the format can animate, the animation test. Not part of the public API.

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "core/src/base/image.h"
#include "core/src/base/result.h"
#include "core/src/formats/formats.h"
#include "core/src/pipeline/decode/decode.h"

namespace pixmill::decoders {

template <class T>
using DecodeResult = Result<T, ImageError>;

struct Decoded {
    Image image;  // as stored, before orientation
    std::optional<Bytes> icc;
    unsigned eighths = 8;  // the image is the stored picture scaled by eighths / 8
};

// Fails with Limits when an image of |width| x |height| RGBA8 pixels exceeds the allocation limit.
Result<void, ImageError> check_allocation(std::uint64_t width, std::uint64_t height);

// The pixel buffer for an image of |width| x |height|: |reuse|'s when it is large enough (it
// then takes that size), else a fresh one. Call check_allocation first.
Image acquire_image(Image* reuse, std::uint32_t width, std::uint32_t height);

DecodeResult<PixelSize> probe_jpeg(std::FILE* in);
DecodeResult<Decoded> decode_jpeg(std::FILE* in, Image* reuse);
// At the smallest scale of jpeg_reduced_size at which the picture is at least min_width ×
// min_height, else at full size; 0 for either asks for the full size.
DecodeResult<Decoded> decode_jpeg_scaled(std::FILE* in, Image* reuse, std::uint32_t min_width,
                                         std::uint32_t min_height);
// The size decode_jpeg_scaled gives a picture stored at |stored| when asked for |at_least|.
PixelSize jpeg_reduced_size(PixelSize stored, PixelSize at_least);

DecodeResult<PixelSize> probe_png(std::FILE* in);
DecodeResult<Decoded> decode_png(std::FILE* in, Image* reuse);
DecodeResult<bool> png_is_animated(std::FILE* in);

// A chunk of a WebP file's RIFF container: its FourCC, where its data begins in the file and
// its size (without the pad byte).
struct RiffChunk {
    char fourcc[4];
    std::uint64_t data_at;
    std::uint32_t size;
    bool is(const char* name) const { return std::memcmp(fourcc, name, 4) == 0; }
};

// Calls |visit| for the chunks of a RIFF WebP file in order, from header to header; a chunk's
// data is passed over (a short one read through stdio's buffer), and |visit| may move the stream
// meanwhile. Stops when |visit| answers false and at the container's end: the
// size its header declares or the file's end, whichever comes first, a chunk that does not fit
// within it, or eight zero bytes (a chunk of any other FourCC is passed over, as libwebp passes
// it over). False when |in| holds no RIFF WebP header.
// Leaves |in| positioned anywhere.
bool walk_webp_chunks(std::FILE* in, const std::function<bool(const RiffChunk&)>& visit);

DecodeResult<PixelSize> probe_webp(std::FILE* in);
DecodeResult<Decoded> decode_webp(std::FILE* in, Image* reuse);
DecodeResult<bool> webp_is_animated(std::FILE* in);

DecodeResult<PixelSize> probe_gif(std::FILE* in);
DecodeResult<Decoded> decode_gif(std::FILE* in, Image* reuse);
DecodeResult<bool> gif_is_animated(std::FILE* in);

DecodeResult<PixelSize> probe_bmp(std::FILE* in);
DecodeResult<Decoded> decode_bmp(std::FILE* in, Image* reuse);

DecodeResult<PixelSize> probe_tiff(std::FILE* in);
DecodeResult<Decoded> decode_tiff(std::FILE* in, Image* reuse);

// What one in-program decoder offers; FormatFacts::decoder names the decoder of a kind.
struct DecoderEntry {
    DecodeResult<PixelSize> (*probe)(std::FILE* in);
    DecodeResult<Decoded> (*decode)(std::FILE* in, Image* reuse);
    // decode_jpeg_scaled's contract; null where the format decodes at full size only.
    DecodeResult<Decoded> (*decode_reduced)(std::FILE* in, Image* reuse, std::uint32_t min_width,
                                            std::uint32_t min_height);
    // The size decode_reduced gives; present with it.
    PixelSize (*reduced_size)(PixelSize stored, PixelSize at_least);
    // Present exactly for the kinds whose AnimationTest is Frames.
    DecodeResult<bool> (*is_animated)(std::FILE* in);
};

constexpr DecoderEntry decoder_entry(DecoderFormat format) {
    switch (format) {
        case DecoderFormat::Jpeg:
            return {probe_jpeg, decode_jpeg, decode_jpeg_scaled, jpeg_reduced_size, nullptr};
        case DecoderFormat::Png: return {probe_png, decode_png, nullptr, nullptr, png_is_animated};
        case DecoderFormat::WebP: return {probe_webp, decode_webp, nullptr, nullptr, webp_is_animated};
        case DecoderFormat::Gif: return {probe_gif, decode_gif, nullptr, nullptr, gif_is_animated};
        case DecoderFormat::Bmp: return {probe_bmp, decode_bmp, nullptr, nullptr, nullptr};
        case DecoderFormat::Tiff: return {probe_tiff, decode_tiff, nullptr, nullptr, nullptr};
    }
    return {probe_jpeg, decode_jpeg, nullptr, nullptr, nullptr};
}

// The EXIF reader on an open stream, looking where files of |kind| keep the block (for TIFF the
// whole file is the structure, and no block is handed out).
ExifData read_exif_from(std::FILE* in, FileKind kind);

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Opens for reading with a stdio buffer of |buffer_size| bytes; on failure the errno.
Result<FilePtr, int> open_file(const SourcePath& path, std::size_t buffer_size = 64 * 1024);

// Reads exactly |n| bytes; false at the end of the file or on a read error.
bool read_exact(std::FILE* in, void* dst, std::size_t n);

// Moves |n| bytes ahead; false past the end of the file or on an error. A seek drops stdio's
// buffer and costs a read of the next bytes, so a short skip, such as over one of many small
// segments, reads through the buffer instead.
bool skip_ahead(std::FILE* in, std::uint64_t n);

// Positions the stream at |offset| of the file; false past its end or on an error. Asks the
// stream where it stands rather than remembering, so readers that share one stream never read
// at another's position; a stream already there, or a short way before it, costs no seek.
bool seek_to(std::FILE* in, std::uint64_t offset);

// Reads exactly |n| bytes at |offset|; false at the end of the file or on a read error.
bool read_at(std::FILE* in, std::uint64_t offset, void* dst, std::size_t n);

// The error for a stream that ended early or failed: Io with the errno when reading failed.
ImageError read_failure(std::FILE* in, const char* what);

}  // namespace pixmill::decoders
