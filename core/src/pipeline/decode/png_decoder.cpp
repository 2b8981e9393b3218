// PNG through libpng: every colour type and bit depth to RGBA8 (palette and tRNS expanded,
// 16 bits scaled to 8, grey replicated), interlaced or not; an acTL chunk marks an animation.

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

#include "core/src/pipeline/decode/decoders.h"

namespace pixmill::decoders {
namespace {

struct Failure {
    std::string message;
    bool read_error = false;
};

struct Reader {
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::FILE* file = nullptr;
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

void on_warning(png_structp, png_const_charp) {}

void read_data(png_structp png, png_bytep data, png_size_t length) {
    auto* reader = static_cast<Reader*>(png_get_io_ptr(png));
    if (std::fread(data, 1, length, reader->file) != length) {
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
