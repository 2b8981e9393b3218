// TIFF through libtiff: the first image, through libtiff's RGBA conversion (every photometric
// interpretation, 8 and 16 bits, palettes, planar data, tiles, its compressions) written
// straight into the output image, rows as stored; the orientation tag is applied afterwards
// from the EXIF reader, like every other format's.

#include <tiffio.h>

#include <bit>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "os_decoder/os_decoder.h"
#include "pipeline/decode/decoders.h"

namespace pixmill::decoders {
namespace {

struct Messages {
    std::string first_error;
};

int on_error(TIFF*, void* user, const char* module, const char* format, va_list args) {
    auto* messages = static_cast<Messages*>(user);
    if (messages->first_error.empty()) {
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        messages->first_error = module && *module ? std::string(module) + ": " + text : std::string(text);
    }
    return 1;
}

int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

tmsize_t read_proc(thandle_t handle, void* dst, tmsize_t n) {
    return tmsize_t(std::fread(dst, 1, std::size_t(n), static_cast<std::FILE*>(handle)));
}
tmsize_t write_proc(thandle_t, void*, tmsize_t) { return -1; }
toff_t seek_proc(thandle_t handle, toff_t offset, int whence) {
    auto* file = static_cast<std::FILE*>(handle);
    if (offset > toff_t(INT64_MAX) || ::fseeko(file, off_t(offset), whence) != 0) return toff_t(-1);
    return toff_t(::ftello(file));
}
int close_proc(thandle_t) { return 0; }
toff_t size_proc(thandle_t handle) {
    auto* file = static_cast<std::FILE*>(handle);
    const off_t here = ::ftello(file);
    if (::fseeko(file, 0, SEEK_END) != 0) return 0;
    const off_t end = ::ftello(file);
    ::fseeko(file, here, SEEK_SET);
    return end < 0 ? 0 : toff_t(end);
}
int map_proc(thandle_t, void**, toff_t*) { return 0; }
void unmap_proc(thandle_t, void*, toff_t) {}

struct Tiff {
    TIFF* tif = nullptr;
    Messages messages;
    std::FILE* file = nullptr;

    ~Tiff() {
        if (tif) TIFFClose(tif);
    }

    ImageError error(const char* fallback) const {
        if (std::ferror(file)) return ImageError::io(EIO);
        return ImageError::format(messages.first_error.empty() ? fallback : messages.first_error);
    }
};

bool open_tiff(Tiff& t, std::FILE* in) {
    t.file = in;
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) return false;
    TIFFOpenOptionsSetErrorHandlerExtR(options, on_error, &t.messages);
    TIFFOpenOptionsSetWarningHandlerExtR(options, on_warning, nullptr);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, tmsize_t(kDecodeAllocationLimit));
    // "m": no memory mapping; the file is read through the stream.
    t.tif = TIFFClientOpenExt("tiff", "rm", in, read_proc, write_proc, seek_proc, close_proc, size_proc,
                              map_proc, unmap_proc, options);
    TIFFOpenOptionsFree(options);
    return t.tif != nullptr;
}

DecodeResult<PixelSize> header_size(Tiff& t) {
    std::uint32_t width = 0, height = 0;
    if (!TIFFGetField(t.tif, TIFFTAG_IMAGEWIDTH, &width) ||
        !TIFFGetField(t.tif, TIFFTAG_IMAGELENGTH, &height))
        return unexpected(t.error("TIFF image has no size"));
    return PixelSize{width, height};
}

}  // namespace

DecodeResult<PixelSize> probe_tiff(std::FILE* in) {
    Tiff t;
    if (!open_tiff(t, in)) return unexpected(t.error("not a readable TIFF file"));
    return header_size(t);
}

DecodeResult<Decoded> decode_tiff(std::FILE* in, Image* reuse) {
    Tiff t;
    if (!open_tiff(t, in)) return unexpected(t.error("not a readable TIFF file"));
    auto size = header_size(t);
    if (!size) return unexpected(size.error());
    if (auto ok = check_allocation(size->width, size->height); !ok) return unexpected(ok.error());

    std::optional<Bytes> icc;
    std::uint32_t icc_size = 0;
    void* icc_data = nullptr;
    if (TIFFGetField(t.tif, TIFFTAG_ICCPROFILE, &icc_size, &icc_data) && icc_data && icc_size > 0)
        icc = Bytes(static_cast<std::uint8_t*>(icc_data), static_cast<std::uint8_t*>(icc_data) + icc_size);

    char message[1024] = {0};
    TIFFRGBAImage rgba;
    if (!TIFFRGBAImageOK(t.tif, message) || !TIFFRGBAImageBegin(&rgba, t.tif, 1, message))
        return unexpected(ImageError::format(message[0] ? message : "unsupported TIFF layout"));
    // Rows as stored, top to bottom: libtiff would otherwise flip them by the orientation tag.
    rgba.orientation = ORIENTATION_TOPLEFT;
    rgba.req_orientation = ORIENTATION_TOPLEFT;
    const bool has_alpha = rgba.alpha != 0;

    Image image = acquire_image(reuse, size->width, size->height);
    // Packed ABGR words, which on a little-endian machine are the bytes R, G, B, A.
    static_assert(std::endian::native == std::endian::little);
    const int ok =
        TIFFRGBAImageGet(&rgba, reinterpret_cast<std::uint32_t*>(image.data()), size->width, size->height);
    TIFFRGBAImageEnd(&rgba);
    if (!ok) return unexpected(t.error("TIFF decoding failed"));
    // libtiff delivers associated (premultiplied) alpha for both kinds of extra alpha sample.
    if (has_alpha) undo_premultiplied_alpha(image.mutable_view());
    return Decoded{std::move(image), std::move(icc)};
}

}  // namespace pixmill::decoders
