/*
 * Encodes an ImageView to PNG through libpng's write API, appending output to a byte vector
 * through a custom write callback. The State object is passed to libpng as both the error pointer
 * and the I/O pointer, so on_write and on_error share it. Every libpng failure longjmps back to
 * the setjmp in encode_png. That branch destroys the structs, then either throws std::bad_alloc
 * when growing the vector failed or returns an encode error carrying libpng's message. Opaque
 * pictures are written as RGB, and other pictures as RGBA.
 */
#include "core/src/encode/encoders.h"

#include <algorithm>
#include <csetjmp>
#include <new>
#include <string>

#include <png.h>

namespace pixmill::detail {

namespace {

struct State {
    Bytes* out;
    std::string message;
    bool out_of_memory = false;
};

// Records the message (empty when libpng passes null) for the setjmp branch; png_longjmp never
// returns, as libpng requires of an error handler.
[[noreturn]] void on_error(png_structp png, png_const_charp message) {
    static_cast<State*>(png_get_error_ptr(png))->message = message ? message : "";
    png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

// Returning normally means all |size| bytes were appended; a failed append sets out_of_memory so
// encode_png rethrows std::bad_alloc instead of reporting libpng's message.
void on_write(png_structp png, png_bytep data, png_size_t size) {
    auto* state = static_cast<State*>(png_get_io_ptr(png));
    try {
        state->out->insert(state->out->end(), data, data + size);
        return;
    } catch (const std::bad_alloc&) {
        state->out_of_memory = true;
    }
    png_error(png, "out of memory");  // outside the handler: it leaves by longjmp
}

void on_flush(png_structp) {}

}  // namespace

ConvertResult<Bytes> encode_png(ImageView picture, const OutputSettings& settings) {
    const bool opaque = is_opaque(picture);
    Bytes out;
    // Reserves about two bytes per pixel, capped at 64 MiB, plus 1024; a 1000×1000 picture
    // reserves 2,001,024 bytes, and the vector still grows past that if needed.
    out.reserve(std::min<std::size_t>(std::size_t(picture.width) * picture.height * 2, 64 << 20) + 1024);
    State state{&out, {}, false};

    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, on_error, on_warning);
    // A null struct means libpng could not allocate, so it is reported as std::bad_alloc.
    if (!png) throw std::bad_alloc();
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        throw std::bad_alloc();
    }
    // Armed only once both structs exist, because the error branch destroys them both.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        if (state.out_of_memory) throw std::bad_alloc();
        return unexpected(ConvertError::encode(state.message));
    }
    png_set_write_fn(png, &state, on_write, on_flush);
    png_set_IHDR(png, info, picture.width, picture.height, 8,
                 opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);  // chosen per row
    if (settings.pngCompression == PngCompression::Max) png_set_compression_level(png, 9);
    png_write_info(png, info);
    // An opaque picture is written as RGB: libpng drops the alpha byte of
    // each row as it goes, which spares a copy of the whole picture.
    if (opaque) png_set_filler(png, 0, PNG_FILLER_AFTER);
    // Rows come from picture.row(y), so any stride padding beyond width×4 bytes is never handed to
    // libpng.
    for (std::uint32_t y = 0; y < picture.height; ++y)
        png_write_row(png, const_cast<png_bytep>(picture.row(y)));  // copied by libpng, never changed
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

}  // namespace pixmill::detail
