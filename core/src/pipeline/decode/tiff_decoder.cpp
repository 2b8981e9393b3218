// TIFF through libtiff: the first image, through libtiff's RGBA conversion (every photometric
// interpretation, 8 and 16 bits, palettes, planar data, tiles, its compressions) written
// straight into the output image, rows as stored, or for 32-bit floating-point RGB(A) read
// directly; the orientation tag is applied afterwards
// from the EXIF reader, like every other format's.

#include <tiffio.h>

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/src/base/tiff.h"
#include "core/src/os_decoder/os_decoder.h"
#include "core/src/pipeline/decode/decoders.h"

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

// libtiff loads every tag of the first directory when it opens a file, so a few bytes of
// directory can declare gigabytes of profile, XMP or IPTC payload. Before libtiff sees the file
// we walk that directory ourselves and hide the payloads that are not needed to decode the
// picture once one is beyond kMaxTagPayload (an unusable profile, say) or the file's payloads
// together pass kMaxMetadata: their counts read as zero, so libtiff allocates nothing for them.
constexpr std::uint64_t kMaxTagPayload = 64ull << 20;
constexpr std::uint64_t kMaxMetadata = 64ull << 20;

struct Hidden {
    std::uint64_t offset;  // of the count field in the file
    unsigned size;         // 4 or 8
};

struct Stream {
    std::FILE* file;
    std::vector<Hidden> hidden;
};

// The strip and tile tables say where the pixels are; they grow with the image, not with its
// metadata, and libtiff bounds them by the image's size.
bool is_layout_tag(std::uint16_t tag) { return tag == 273 || tag == 279 || tag == 324 || tag == 325; }

std::uint64_t stream_size(std::FILE* file) {
    const off_t here = ::ftello(file);
    if (::fseeko(file, 0, SEEK_END) != 0) return 0;
    const off_t end = ::ftello(file);
    ::fseeko(file, here, SEEK_SET);
    return end < 0 ? 0 : std::uint64_t(end);
}

std::vector<Hidden> oversized_payloads(std::FILE* file) {
    std::vector<Hidden> hidden;
    TiffFileSource source(file, stream_size(file));
    auto tiff = TiffReader::open(source, true);
    if (!tiff) return hidden;
    const auto directory = tiff->directory(tiff->first_directory());
    if (!directory) return hidden;
    std::uint64_t total = 0;
    // The profile, the one payload that is carried on, has the first claim on the budget.
    for (const bool profile : {true, false})
        for (const TiffEntry& e : directory->entries) {
            if ((e.tag == TIFFTAG_ICCPROFILE) != profile || is_layout_tag(e.tag)) continue;
            const std::uint64_t bytes = tiff->value_bytes(e);
            if (bytes <= tiff->word()) continue;  // held in the entry itself
            if (bytes > kMaxTagPayload || bytes > kMaxMetadata - total) {
                hidden.push_back({e.at + 4, tiff->word()});
                continue;
            }
            total += bytes;
        }
    return hidden;
}

tmsize_t read_proc(thandle_t handle, void* dst, tmsize_t n) {
    auto* stream = static_cast<Stream*>(handle);
    const off_t at = ::ftello(stream->file);
    const std::size_t got = std::fread(dst, 1, std::size_t(n), stream->file);
    if (at >= 0)
        for (const Hidden& h : stream->hidden) {
            const std::uint64_t from = std::max<std::uint64_t>(h.offset, std::uint64_t(at));
            const std::uint64_t to = std::min<std::uint64_t>(h.offset + h.size, std::uint64_t(at) + got);
            if (from < to)
                std::memset(static_cast<std::uint8_t*>(dst) + (from - std::uint64_t(at)), 0, to - from);
        }
    return tmsize_t(got);
}
tmsize_t write_proc(thandle_t, void*, tmsize_t) { return -1; }
toff_t seek_proc(thandle_t handle, toff_t offset, int whence) {
    auto* file = static_cast<Stream*>(handle)->file;
    if (offset > toff_t(INT64_MAX) || ::fseeko(file, off_t(offset), whence) != 0) return toff_t(-1);
    return toff_t(::ftello(file));
}
int close_proc(thandle_t) { return 0; }
toff_t size_proc(thandle_t handle) { return toff_t(stream_size(static_cast<Stream*>(handle)->file)); }
int map_proc(thandle_t, void**, toff_t*) { return 0; }
void unmap_proc(thandle_t, void*, toff_t) {}

struct Tiff {
    TIFF* tif = nullptr;
    Messages messages;
    std::FILE* file = nullptr;
    Stream stream{};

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
    t.stream = {in, oversized_payloads(in)};
    if (::fseeko(in, 0, SEEK_SET) != 0) return false;
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) return false;
    TIFFOpenOptionsSetErrorHandlerExtR(options, on_error, &t.messages);
    TIFFOpenOptionsSetWarningHandlerExtR(options, on_warning, nullptr);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, tmsize_t(kDecodeAllocationLimit));
    // "m": no memory mapping; the file is read through the stream.
    t.tif = TIFFClientOpenExt("tiff", "rm", &t.stream, read_proc, write_proc, seek_proc, close_proc,
                              size_proc, map_proc, unmap_proc, options);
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

std::uint8_t to_byte(float v) {
    if (!(v > 0.0f)) return 0;  // NaN too
    if (v >= 1.0f) return 255;
    return std::uint8_t(v * 255.0f + 0.5f);
}

// Writes the samples of |count| pixels (|samples| apart, channels |first|..) into RGBA rows.
void put_floats(const float* in, std::size_t samples, int first, int channels, std::uint8_t* out,
                std::size_t count) {
    for (std::size_t i = 0; i < count; ++i, in += samples, out += 4)
        for (int c = 0; c < channels; ++c) out[first + c] = to_byte(in[c]);
}

// Whether a buffer of a x b x c bytes holds at most |limit| bytes (a, b, c > 0), without overflow.
bool within(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t limit) {
    return a <= limit / b / c;
}

// RGB and RGBA with 32-bit floating-point samples, which libtiff's RGBA interface refuses: the
// strips or tiles are read directly, chunk by chunk, clamped to 0..1 and scaled to 8 bits.
DecodeResult<bool> read_float_rgb(Tiff& t, Image& image) {
    std::uint16_t photometric = 0, samples = 1, planar = PLANARCONFIG_CONTIG;
    TIFFGetField(t.tif, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(t.tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(t.tif, TIFFTAG_PLANARCONFIG, &planar);
    std::uint16_t extra_count = 0;
    std::uint16_t* extra = nullptr;
    TIFFGetFieldDefaulted(t.tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
    if (photometric != PHOTOMETRIC_RGB || samples < 3)
        return unexpected(ImageError::format("floating-point TIFF samples are only read as RGB or RGBA"));
    const bool alpha = samples >= 4 && extra_count >= 1;
    // Like libtiff's RGBA interface: an unspecified extra sample is taken as associated alpha.
    const bool premultiplied = alpha && extra[0] != EXTRASAMPLE_UNASSALPHA;
    const int channels = alpha ? 4 : 3;
    const std::uint32_t width = image.width(), height = image.height();
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* row = image.row(y);
        for (std::uint32_t x = 0; x < width; ++x) row[x * 4 + 3] = 255;
    }
    const bool separate = planar == PLANARCONFIG_SEPARATE;
    const std::size_t step = separate ? 1 : samples;  // floats from one pixel to the next
    const int planes = separate ? channels : 1;

    if (TIFFIsTiled(t.tif)) {
        std::uint32_t tw = 0, th = 0;
        TIFFGetField(t.tif, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(t.tif, TIFFTAG_TILELENGTH, &th);
        const tmsize_t size = TIFFTileSize(t.tif);
        if (tw == 0 || th == 0 || size <= 0) return unexpected(t.error("damaged TIFF tile layout"));
        if (std::uint64_t(size) > kDecodeAllocationLimit) return unexpected(ImageError::limits());
        if (!within(tw, th, step * 4, std::uint64_t(size)))
            return unexpected(t.error("damaged TIFF tile layout"));
        std::vector<float> tile(std::size_t(size) / 4 + 1);
        for (int plane = 0; plane < planes; ++plane)
            for (std::uint32_t ty = 0; ty < height; ty += th)
                for (std::uint32_t tx = 0; tx < width; tx += tw) {
                    if (TIFFReadTile(t.tif, tile.data(), tx, ty, 0, std::uint16_t(plane)) < 0)
                        return unexpected(t.error("TIFF decoding failed"));
                    const std::uint32_t rows = std::min(th, height - ty), cols = std::min(tw, width - tx);
                    for (std::uint32_t r = 0; r < rows; ++r)
                        put_floats(tile.data() + std::size_t(r) * tw * step, step, separate ? plane : 0,
                                   separate ? 1 : channels, image.row(ty + r) + std::size_t(tx) * 4, cols);
                }
    } else {
        const tmsize_t size = TIFFScanlineSize(t.tif);
        if (size <= 0) return unexpected(t.error("damaged TIFF strip layout"));
        if (std::uint64_t(size) > kDecodeAllocationLimit) return unexpected(ImageError::limits());
        if (!within(width, step, 4, std::uint64_t(size)))
            return unexpected(t.error("damaged TIFF strip layout"));
        std::vector<float> line(std::size_t(size) / 4 + 1);
        for (int plane = 0; plane < planes; ++plane)
            for (std::uint32_t y = 0; y < height; ++y) {
                if (TIFFReadScanline(t.tif, line.data(), y, std::uint16_t(plane)) < 0)
                    return unexpected(t.error("TIFF decoding failed"));
                put_floats(line.data(), step, separate ? plane : 0, separate ? 1 : channels, image.row(y),
                           width);
            }
    }
    return premultiplied;
}

bool is_float(Tiff& t) {
    std::uint16_t format = SAMPLEFORMAT_UINT, bits = 1;
    TIFFGetFieldDefaulted(t.tif, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(t.tif, TIFFTAG_BITSPERSAMPLE, &bits);
    return format == SAMPLEFORMAT_IEEEFP && bits == 32;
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

    if (is_float(t)) {
        Image image = acquire_image(reuse, size->width, size->height);
        auto premultiplied = read_float_rgb(t, image);
        if (!premultiplied) return unexpected(premultiplied.error());
        if (*premultiplied) undo_premultiplied_alpha(image.mutable_view());
        return Decoded{std::move(image), std::move(icc)};
    }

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
