// PNG through libpng: every colour type and bit depth to RGBA8 (palette and tRNS expanded,
// 16 bits scaled to 8, grey replicated), interlaced or not; an acTL chunk marks an animation.

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

#include "core/src/container/chunks.h"
#include "core/src/pipeline/decode/decoders.h"

namespace pixmill::decoders {
namespace {

struct Failure {
    std::string message;
    bool read_error = false;
};

// libpng reads every byte of a chunk it does not use to check its CRC, which for a chunk that
// claims a gigabyte takes seconds, pass after pass. Large ancillary chunks are therefore taken
// out of the stream libpng sees by seeking past them: libpng would drop them anyway (it uses no
// ancillary chunk but tRNS, iCCP and acTL, which are small, and a bad CRC in an ancillary chunk
// is only a warning), so what it decodes stays the same.
constexpr std::uint32_t kLargeChunk = 64 * 1024;
// A profile libpng keeps inflates to at most 8 MB; its stream is no larger than that and a bit.
constexpr std::uint32_t kLargeProfileChunk = 16u << 20;

// Whether the chunk fits in the file is not asked: libpng meets the end of the file in one that does not.
bool passed_over(const std::uint8_t header[8]) {
    const auto chunk = png_chunk_header(header, UINT64_MAX);
    const bool ancillary = (header[4] & 0x20) != 0;
    if (!chunk || !ancillary) return false;
    return chunk->length > (chunk->is("iCCP") ? kLargeProfileChunk : kLargeChunk);
}

// The file as libpng reads it, chunk by chunk, without the chunks passed over.
struct ChunkStream {
    std::FILE* file = nullptr;
    std::uint64_t position = 0;    // in the file
    std::uint64_t chunk_left = 0;  // bytes of the current chunk still to hand on, CRC included
    std::uint8_t header[8];
    unsigned header_at = 8;  // header bytes already handed on; 8 when there is none

    // Hands on |n| bytes; false at the end of the file or on a read error.
    bool read(std::uint8_t* dst, std::size_t n) {
        while (n > 0) {
            if (position < 8) {
                const std::size_t take = std::min<std::size_t>(n, 8 - position);
                if (!read_file(dst, take)) return false;
                dst += take, n -= take;
                continue;
            }
            if (header_at < 8) {
                const std::size_t take = std::min<std::size_t>(n, 8 - header_at);
                std::memcpy(dst, header + header_at, take);
                header_at += unsigned(take);
                dst += take, n -= take;
                continue;
            }
            if (chunk_left == 0) {
                if (!read_file(header, 8)) return false;
                const std::uint64_t length = be32(header);
                if (passed_over(header)) {
                    position += length + 4;
                    continue;
                }
                header_at = 0;
                chunk_left = length + 4;
                continue;
            }
            const std::size_t take = std::size_t(std::min<std::uint64_t>(n, chunk_left));
            if (!read_file(dst, take)) return false;
            chunk_left -= take;
            dst += take, n -= take;
        }
        return true;
    }

    bool read_file(std::uint8_t* dst, std::size_t n) {
        if (!seek_to(file, position)) return false;
        const std::size_t got = std::fread(dst, 1, n, file);
        position += got;
        return got == n;
    }
};

struct Reader {
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::FILE* file = nullptr;
    ChunkStream stream;
    Failure failure;
    bool saw_actl = false;

    ~Reader() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }

    ImageError error() const {
        if (failure.read_error) return ImageError::io(EIO);
        return ImageError::format(failure.message.empty() ? "PNG decoding failed" : failure.message);
    }
};

void on_error(png_structp png, png_const_charp message) {
    auto* reader = static_cast<Reader*>(png_get_error_ptr(png));
    reader->failure.message = message ? message : "";
    png_longjmp(png, 1);
}

// libpng warns only of what lies beside the picture (an ancillary chunk's CRC, bytes after the
// image data); image data that is missing or corrupt is an error.
void on_warning(png_structp, png_const_charp) {}

void read_data(png_structp png, png_bytep data, png_size_t length) {
    auto* reader = static_cast<Reader*>(png_get_io_ptr(png));
    if (!reader->stream.read(data, length)) {
        if (std::ferror(reader->file)) reader->failure.read_error = true;
        png_error(png, "unexpected end of PNG data");
    }
}

int on_unknown_chunk(png_structp png, png_unknown_chunkp chunk) {
    auto* reader = static_cast<Reader*>(png_get_user_chunk_ptr(png));
    if (std::memcmp(chunk->name, "acTL", 4) == 0) reader->saw_actl = true;
    return 1;
}

bool create(Reader& r, std::FILE* file) {
    r.file = file;
    r.stream.file = file;
    r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r, on_error, on_warning);
    if (!r.png) return false;
    r.info = png_create_info_struct(r.png);
    if (!r.info) return false;
    png_set_read_fn(r.png, &r, read_data);
    // No limit on width or height as such; the allocation limit is checked on the header.
    png_set_user_limits(r.png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    return true;
}

// Reads up to the first IDAT. Runs under its own setjmp; no C++ object lives across the jump.
bool read_header(Reader& r, bool watch_actl) {
    if (setjmp(png_jmpbuf(r.png))) return false;
    // Text and the other ancillary chunks that nothing here reads are passed over unread:
    // libpng would otherwise allocate whatever a damaged length field claims.
    static const png_byte kIgnored[] = {'t', 'E', 'X', 't', 0, 'z', 'T', 'X', 't', 0, 'i', 'T', 'X', 't', 0,
                                        's', 'P', 'L', 'T', 0, 'e', 'X', 'I', 'f', 0, 't', 'I', 'M', 'E', 0,
                                        'h', 'I', 'S', 'T', 0, 'p', 'C', 'A', 'L', 0, 's', 'C', 'A', 'L', 0};
    png_set_keep_unknown_chunks(r.png, PNG_HANDLE_CHUNK_NEVER, kIgnored, int(sizeof kIgnored / 5));
    if (watch_actl) {
        static const png_byte kActl[] = {'a', 'c', 'T', 'L', 0};
        png_set_keep_unknown_chunks(r.png, PNG_HANDLE_CHUNK_NEVER, kActl, 1);
        png_set_read_user_chunk_fn(r.png, &r, on_unknown_chunk);
    }
    png_read_info(r.png, r.info);
    return true;
}

bool read_rows(Reader& r, png_bytepp rows) {
    if (setjmp(png_jmpbuf(r.png))) return false;
    png_read_image(r.png, rows);
    // The image ends with IEND; a file cut after its pixel data is damaged.
    png_read_end(r.png, nullptr);
    return true;
}

bool set_transforms(Reader& r, std::size_t* rowbytes) {
    if (setjmp(png_jmpbuf(r.png))) return false;
    png_structp png = r.png;
    png_set_expand(png);
    png_set_scale_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, r.info);
    *rowbytes = png_get_rowbytes(png, r.info);
    return true;
}

ImageError not_png() { return ImageError::format("not a PNG file"); }

}  // namespace

DecodeResult<PixelSize> probe_png(std::FILE* in) {
    Reader r;
    if (!create(r, in)) return unexpected(not_png());
    if (!read_header(r, false)) return unexpected(r.error());
    return PixelSize{png_get_image_width(r.png, r.info), png_get_image_height(r.png, r.info)};
}

DecodeResult<bool> png_is_animated(std::FILE* in) {
    Reader r;
    if (!create(r, in)) return unexpected(not_png());
    if (!read_header(r, true)) return unexpected(r.error());
    return r.saw_actl;
}

DecodeResult<Decoded> decode_png(std::FILE* in, Image* reuse) {
    Reader r;
    if (!create(r, in)) return unexpected(not_png());
    if (!read_header(r, false)) return unexpected(r.error());
    const std::uint32_t width = png_get_image_width(r.png, r.info),
                        height = png_get_image_height(r.png, r.info);
    if (auto ok = check_allocation(width, height); !ok) return unexpected(ok.error());

    std::optional<Bytes> icc;
    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 profile_size = 0;
    if (png_get_iCCP(r.png, r.info, &name, &compression, &profile, &profile_size) && profile &&
        profile_size > 0)
        icc = Bytes(profile, profile + profile_size);

    std::size_t rowbytes = 0;
    if (!set_transforms(r, &rowbytes)) return unexpected(r.error());
    if (rowbytes != std::size_t(width) * 4)
        return unexpected(ImageError::format("unexpected PNG row layout"));

    Image image = acquire_image(reuse, width, height);
    std::vector<png_bytep> rows(height);
    for (std::uint32_t y = 0; y < height; ++y) rows[y] = image.row(y);
    if (!read_rows(r, rows.data())) return unexpected(r.error());
    return Decoded{std::move(image), std::move(icc)};
}

}  // namespace pixmill::decoders
