// TIFF through libtiff: the first image. Grey, palette, RGB and CMYK pictures of 8 or 16 bits,
// and grey and palette ones of 1, 2 or 4 bits, are read sample by sample from their strips or
// tiles, so their extra samples are ours to interpret; 32-bit floating-point RGB(A) likewise;
// every other layout (3, 5-7 bits, YCbCr, CIE L*a*b*, LogLuv, old-style JPEG) goes through
// libtiff's RGBA conversion. Whichever way, a layout that would cost far more than the picture's
// own pixels is refused as too large before it is decoded. Rows come out as stored; the
// orientation tag is applied afterwards from the EXIF reader, like every other format's.

#include <tiffio.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/src/container/tiff.h"
#include "core/src/os_decoder/os_decoder.h"
#include "core/src/pipeline/decode/decoders.h"

namespace pixmill::decoders {
namespace {

struct Messages {
    std::string first_error;
    bool over_limit = false;  // an allocation libtiff refused for the limit of the open options, or
                              // one that we refused before libtiff made it
    bool reading_pixels = false;
    bool damaged = false;  // a warning while reading pixels said their data is cut short or corrupt
};

void keep_first(Messages* messages, const char* module, const char* text) {
    if (messages->first_error.empty())
        messages->first_error = module && *module ? std::string(module) + ": " + text : std::string(text);
}

int on_error(TIFF*, void* user, const char* module, const char* format, va_list args) {
    auto* messages = static_cast<Messages*>(user);
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    // libtiff has no error codes; its allocators all word the refusal this way (the single
    // and, in later versions, the cumulated limit).
    if (std::strstr(text, "byte limit defined in open options")) messages->over_limit = true;
    keep_first(messages, module, text);
    return 1;
}

// Warnings while the directory is read are about tags, which libtiff repairs or passes over;
// while pixels are read, a codec warns of data cut short or corrupt and leaves the rest unfilled.
int on_warning(TIFF*, void* user, const char* module, const char* format, va_list args) {
    auto* messages = static_cast<Messages*>(user);
    if (!messages->reading_pixels) return 1;
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    const std::string from = module ? module : "";
    // libjpeg's warnings, as the JPEG codecs pass them on.
    if ((from == "JPEGLib" || from == "LibJpeg") && !is_fatal_jpeg_warning(text)) return 1;
    // Old-style JPEG's own warnings are about its tags, and that it is old.
    if (from.rfind("OJPEG", 0) == 0) return 1;
    // libtiff's own repairs, after which the picture is whole: a last JPEG strip coded taller than
    // the picture, the LZW codes of old writers, a byte count far beyond a strip's need.
    for (const char* repaired :
         {"JPEG strip size exceeds expected dimensions", "Old-style LZW codes", "Too large strip byte count"})
        if (std::strstr(text, repaired)) return 1;
    messages->damaged = true;
    keep_first(messages, module, text);
    return 1;
}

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

// a * b, or UINT64_MAX when that does not fit.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    return b && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}
// How many pieces of |per| cover |n|.
std::uint64_t ceil_div(std::uint64_t n, std::uint64_t per) { return n / per + (n % per != 0); }

// What reading a picture may cost beyond its own pixels (decoded strips or tiles, the tables that
// locate them): a multiple of the RGBA bytes of the pixels concerned, with a floor that small
// pictures in the large tiles of ordinary writers stay under.
constexpr std::uint64_t kCostFactor = 16;
constexpr std::uint64_t kCostFloor = 16ull << 20;
std::uint64_t allowance(std::uint64_t pixels) {
    return std::max(kCostFloor, saturating_mul(pixels, 4 * kCostFactor));
}

struct Prewalk {
    std::vector<Hidden> hidden;
    bool too_many_chunks = false;  // libtiff would load strip or tile tables far beyond the picture
};

// The payloads of |directory| beyond the metadata bounds, hidden from libtiff.
std::vector<Hidden> hidden_payloads(const TiffReader& tiff, const TiffDirectory& directory) {
    std::vector<Hidden> hidden;
    std::uint64_t total = 0;
    // The profile, the one payload that is carried on, has the first claim on the budget.
    for (const bool profile : {true, false})
        for (const TiffEntry& e : directory.entries) {
            if ((e.tag == TIFFTAG_ICCPROFILE) != profile || is_layout_tag(e.tag)) continue;
            const std::uint64_t bytes = tiff.value_bytes(e);
            if (bytes <= tiff.word()) continue;  // held in the entry itself
            if (bytes > kMaxTagPayload || bytes > kMaxMetadata - total) {
                hidden.push_back({e.at + 4, tiff.word()});
                continue;
            }
            total += bytes;
        }
    return hidden;
}

// libtiff allocates the offset and byte count of every strip or tile at open, as many as the
// layout declares: count them as it does. Ordinary tables are a small part of the picture's
// RGBA size; more than all of it is refused.
bool too_many_chunks(const TiffReader& tiff, const TiffDirectory& directory) {
    const auto scalar = [&](std::uint16_t tag, std::uint64_t fallback) -> std::uint64_t {
        const TiffEntry* e = directory.find(tag);
        if (!e || e->count < 1) return fallback;
        const unsigned size = e->type == 3 ? 2 : e->type == 4 ? 4 : e->type == 16 ? 8 : 0;
        return size && size <= tiff.word() ? tiff.number(e->value.data(), size) : fallback;
    };
    const std::uint64_t width = scalar(TIFFTAG_IMAGEWIDTH, 0), height = scalar(TIFFTAG_IMAGELENGTH, 0);
    const std::uint64_t planes = scalar(TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == PLANARCONFIG_SEPARATE
                                     ? scalar(TIFFTAG_SAMPLESPERPIXEL, 1)
                                     : 1;
    const std::uint64_t tile_width = scalar(TIFFTAG_TILEWIDTH, 0),
                        tile_length = scalar(TIFFTAG_TILELENGTH, 0);
    std::uint64_t count = 0;
    if (tile_width && tile_length)
        count = saturating_mul(saturating_mul(ceil_div(width, tile_width), ceil_div(height, tile_length)),
                               ceil_div(scalar(TIFFTAG_IMAGEDEPTH, 1),
                                        std::max<std::uint64_t>(1, scalar(TIFFTAG_TILEDEPTH, 1))));
    else
        count = ceil_div(height, std::max<std::uint64_t>(1, scalar(TIFFTAG_ROWSPERSTRIP, UINT32_MAX)));
    return saturating_mul(saturating_mul(count, planes), 16) >
           std::max(kCostFloor, saturating_mul(saturating_mul(width, height), 4));
}

// What the first directory asks of libtiff before it is opened.
Prewalk prewalk(std::FILE* file) {
    Prewalk walk;
    TiffFileSource source(file, stream_size(file));
    auto tiff = TiffReader::open(source, true);
    if (!tiff) return walk;
    const auto directory = tiff->directory(tiff->first_directory());
    if (!directory) return walk;
    walk.hidden = hidden_payloads(*tiff, *directory);
    walk.too_many_chunks = too_many_chunks(*tiff, *directory);
    return walk;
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
        if (messages.over_limit) return ImageError::limits();
        return ImageError::format(messages.first_error.empty() ? fallback : messages.first_error);
    }
};

bool open_tiff(Tiff& t, std::FILE* in) {
    t.file = in;
    Prewalk walk = prewalk(in);
    if (walk.too_many_chunks) {
        t.messages.over_limit = true;
        return false;
    }
    t.stream = {in, std::move(walk.hidden)};
    if (::fseeko(in, 0, SEEK_SET) != 0) return false;
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) return false;
    TIFFOpenOptionsSetErrorHandlerExtR(options, on_error, &t.messages);
    TIFFOpenOptionsSetWarningHandlerExtR(options, on_warning, &t.messages);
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

// Where a picture's alpha is: the first extra sample that ExtraSamples calls alpha. ExtraSamples
// describes the last samples of a pixel; an extra sample of unspecified meaning, or one the tag
// does not describe, is no alpha.
struct Alpha {
    int sample = -1;  // within the pixel's samples; -1: none
    bool associated = false;
};

Alpha find_alpha(TIFF* tif, unsigned samples) {
    std::uint16_t count = 0;
    std::uint16_t* kinds = nullptr;
    if (!TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &count, &kinds) || !kinds || count > samples) return {};
    for (unsigned i = 0; i < count; ++i)
        if (kinds[i] == EXTRASAMPLE_ASSOCALPHA || kinds[i] == EXTRASAMPLE_UNASSALPHA)
            return {int(samples - count + i), kinds[i] == EXTRASAMPLE_ASSOCALPHA};
    return {};
}

// Whether a buffer of a x b x c bytes holds at most |limit| bytes (a, b, c > 0), without overflow.
bool within(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t limit) {
    return a <= limit / b / c;
}

std::uint8_t byte_of_wide(std::uint32_t v) { return std::uint8_t((v * 255 + 32767) / 65535); }

enum class Colour { Grey, InvertedGrey, Palette, Rgb, Cmyk };

unsigned colour_samples(Colour colour) {
    switch (colour) {
        case Colour::Rgb: return 3;
        case Colour::Cmyk: return 4;
        case Colour::Grey:
        case Colour::InvertedGrey:
        case Colour::Palette: return 1;
    }
    return 1;
}

// A picture whose samples we read ourselves: integers of 8 or 16 bits, colours first, or grey
// and palette indices of 1, 2 or 4 bits.
struct SampleLayout {
    Colour colour = Colour::Grey;
    unsigned bits = 8;
    unsigned samples = 1;  // per pixel
    Alpha alpha;
    bool planar = false;
    // The palette's red, green and blue entries at 16 bits, one per possible sample value.
    std::array<std::vector<std::uint16_t>, 3> palette;
};

std::optional<SampleLayout> sample_layout(TIFF* tif) {
    std::uint16_t photometric = 0, bits = 1, samples = 1, format = SAMPLEFORMAT_UINT;
    std::uint16_t planar = PLANARCONFIG_CONTIG, compression = COMPRESSION_NONE, inkset = INKSET_CMYK;
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric)) return std::nullopt;
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inkset);
    if ((bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16) ||
        (format != SAMPLEFORMAT_UINT && format != SAMPLEFORMAT_VOID))
        return std::nullopt;
    // Old-style JPEG keeps its own idea of the colours; libtiff's conversion knows it.
    if (compression == COMPRESSION_OJPEG) return std::nullopt;
    SampleLayout layout;
    switch (photometric) {
        case PHOTOMETRIC_MINISBLACK: layout.colour = Colour::Grey; break;
        case PHOTOMETRIC_MINISWHITE: layout.colour = Colour::InvertedGrey; break;
        case PHOTOMETRIC_PALETTE: layout.colour = Colour::Palette; break;
        case PHOTOMETRIC_RGB: layout.colour = Colour::Rgb; break;
        case PHOTOMETRIC_SEPARATED:
            if (inkset != INKSET_CMYK) return std::nullopt;
            layout.colour = Colour::Cmyk;
            break;
        default: return std::nullopt;
    }
    // Colours of fewer than 8 bits are only grey or a palette's index (libtiff's conversion
    // refuses the others with a text of its own).
    if (bits < 8 && (layout.colour == Colour::Rgb || layout.colour == Colour::Cmyk)) return std::nullopt;
    std::uint16_t extra_count = 0;
    std::uint16_t* extra = nullptr;
    TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
    if (samples < extra_count || unsigned(samples - extra_count) < colour_samples(layout.colour))
        return std::nullopt;
    layout.bits = bits;
    layout.samples = samples;
    layout.alpha = find_alpha(tif, samples);
    layout.planar = planar == PLANARCONFIG_SEPARATE && samples > 1;
    if (layout.colour == Colour::Palette) {
        std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
        if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue) || !red || !green || !blue)
            return std::nullopt;  // libtiff's conversion names what is missing
        const std::size_t entries = std::size_t(1) << bits;
        const std::uint16_t* maps[3] = {red, green, blue};
        // Some writers store 8-bit entries: a map whose every entry is below 256 is taken for one.
        bool narrow = true;
        for (const std::uint16_t* map : maps)
            narrow = narrow && std::all_of(map, map + entries, [](std::uint16_t v) { return v < 256; });
        for (int c = 0; c < 3; ++c) {
            layout.palette[c].assign(maps[c], maps[c] + entries);
            if (narrow)
                for (std::uint16_t& v : layout.palette[c]) v = std::uint16_t(v * 257);
        }
    }
    return layout;
}

// The RGBA8 pixels of |count| samples of |layout|: |sample|[s] points at the first pixel's
// sample s, |step| samples from one pixel to the next. Associated alpha is undone at the
// samples' own depth, each colour c of a pixel of alpha a becoming the smaller of the largest
// value and (c x largest + a / 2) / a; alpha 0 and the largest alpha leave the colours as they are.
template <class T, Colour kColour>
void convert_pixels(const SampleLayout& layout, const T* const* sample, std::size_t step, std::uint32_t count,
                    std::uint8_t* out) {
    constexpr std::uint32_t kMax = sizeof(T) == 1 ? 255 : 65535;
    constexpr bool kPalette = kColour == Colour::Palette;
    // A palette's colours have 16 bits whatever the depth of the samples that index it.
    constexpr std::uint32_t kLargest = kPalette ? 65535 : kMax;
    constexpr unsigned kColours = kPalette ? 3 : kColour == Colour::Rgb ? 3 : kColour == Colour::Cmyk ? 4 : 1;
    const auto byte = [](std::uint32_t v) { return kLargest == 255 ? std::uint8_t(v) : byte_of_wide(v); };
    const T* alpha = layout.alpha.sample >= 0 ? sample[layout.alpha.sample] : nullptr;
    // A palette's colour is the pixel's colour: with associated alpha it is taken as premultiplied.
    const bool associated = alpha && layout.alpha.associated;
    for (std::uint32_t x = 0; x < count; ++x, out += 4) {
        const std::size_t at = std::size_t(x) * step;
        const std::uint32_t a = alpha ? alpha[at] : kMax;
        out[3] = sizeof(T) == 1 ? std::uint8_t(a) : byte_of_wide(a);
        std::uint32_t c[kColours];
        for (unsigned i = 0; i < kColours; ++i) {
            if constexpr (kPalette)
                c[i] = layout.palette[i][sample[0][at]];
            else
                c[i] = sample[i][at];
        }
        if (associated && a != 0 && a != kMax) {
            const std::uint32_t wide_a = kLargest == kMax ? a : a * 257;
            for (unsigned i = 0; i < kColours; ++i)
                c[i] = std::min(kLargest, (c[i] * kLargest + wide_a / 2) / wide_a);
        }
        if constexpr (kColour == Colour::Grey) {
            out[0] = out[1] = out[2] = byte(c[0]);
        } else if constexpr (kColour == Colour::InvertedGrey) {
            out[0] = out[1] = out[2] = byte(kLargest - c[0]);
        } else if constexpr (kColour == Colour::Cmyk) {
            const std::uint32_t white = kLargest - c[3];
            for (int i = 0; i < 3; ++i) out[i] = byte((white * (kLargest - c[i]) + kLargest / 2) / kLargest);
        } else {
            for (int i = 0; i < 3; ++i) out[i] = byte(c[i]);
        }
    }
}

template <class T>
void convert_pixels(const SampleLayout& layout, const T* const* sample, std::size_t step, std::uint32_t count,
                    std::uint8_t* out) {
    switch (layout.colour) {
        case Colour::Grey: return convert_pixels<T, Colour::Grey>(layout, sample, step, count, out);
        case Colour::InvertedGrey:
            return convert_pixels<T, Colour::InvertedGrey>(layout, sample, step, count, out);
        case Colour::Palette: return convert_pixels<T, Colour::Palette>(layout, sample, step, count, out);
        case Colour::Rgb: return convert_pixels<T, Colour::Rgb>(layout, sample, step, count, out);
        case Colour::Cmyk: return convert_pixels<T, Colour::Cmyk>(layout, sample, step, count, out);
    }
}

// Whether the conversion reads sample |s|: the colours and the alpha.
bool sample_used(const SampleLayout& layout, unsigned s) {
    return s < colour_samples(layout.colour) || int(s) == layout.alpha.sample;
}

// Writes |rows| x |cols| pixels of one chunk (its planes in |chunks|, rows |row_bytes| apart) at
// (|x0|, |y0|) of |image|. Planes of samples that are not used may be empty.
template <class T>
void convert_chunk(const SampleLayout& layout, const std::vector<std::vector<std::uint8_t>>& chunks,
                   std::size_t row_bytes, std::uint32_t rows, std::uint32_t cols, Image& image,
                   std::uint32_t x0, std::uint32_t y0) {
    const std::size_t step = layout.planar ? 1 : layout.samples;
    std::vector<const T*> sample(layout.samples);
    std::vector<unsigned> used;
    for (unsigned s = 0; s < layout.samples; ++s)
        if (sample_used(layout, s)) used.push_back(s);
    for (std::uint32_t r = 0; r < rows; ++r) {
        for (unsigned s : used) {
            const std::uint8_t* row = (layout.planar ? chunks[s] : chunks[0]).data() + r * row_bytes;
            sample[s] = reinterpret_cast<const T*>(row) + (layout.planar ? 0 : s);
        }
        convert_pixels(layout, sample.data(), step, cols, image.row(y0 + r) + std::size_t(x0) * 4);
    }
}

// Unpacks the samples of fewer than 8 bits of |cols| pixels of row |row| into |out|: grey and
// alpha scaled to 0..255, palette indices as they are.
void unpack_row(const SampleLayout& layout, const std::vector<std::vector<std::uint8_t>>& chunks,
                std::size_t row_bytes, std::uint32_t row, std::uint32_t cols,
                std::vector<std::vector<std::uint8_t>>& out) {
    const unsigned bits = layout.bits, largest = (1u << bits) - 1;
    const unsigned per = layout.planar ? 1 : layout.samples;
    std::array<std::uint8_t, 16> scaled{};
    for (unsigned v = 0; v <= largest; ++v) scaled[v] = std::uint8_t(v * 255 / largest);
    out.resize(chunks.size());
    for (std::size_t p = 0; p < chunks.size(); ++p) {
        if (chunks[p].empty()) continue;
        out[p].resize(std::size_t(cols) * per);
        const std::uint8_t* in = chunks[p].data() + row * row_bytes;
        std::uint8_t* to = out[p].data();
        std::size_t bit = 0;
        for (std::uint32_t x = 0; x < cols; ++x)
            for (unsigned s = 0; s < per; ++s, bit += bits, ++to) {
                const unsigned v = (in[bit / 8] >> (8 - bits - bit % 8)) & largest;
                const bool index = layout.colour == Colour::Palette && (layout.planar ? p : s) == 0;
                *to = index ? std::uint8_t(v) : scaled[v];
            }
    }
}

// The strips or tiles of the first image, in one plane.
struct Chunks {
    bool tiled = false;
    std::uint32_t width = 0, height = 0;  // pixels of one (a strip: the picture's width, its rows)
    std::uint64_t row_bytes = 0;          // decoded bytes of one of its rows
    std::uint64_t bytes = 0;              // decoded bytes of the whole of one
};

DecodeResult<Chunks> chunks_of(Tiff& t, PixelSize size) {
    TIFF* tif = t.tif;
    Chunks c;
    c.tiled = TIFFIsTiled(tif);
    if (c.tiled) {
        if (!TIFFGetField(tif, TIFFTAG_TILEWIDTH, &c.width) ||
            !TIFFGetField(tif, TIFFTAG_TILELENGTH, &c.height))
            return unexpected(t.error("damaged TIFF tile layout"));
        c.row_bytes = TIFFTileRowSize64(tif);
        c.bytes = TIFFTileSize64(tif);
    } else {
        std::uint32_t rows = size.height;
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows);
        c.width = size.width;
        c.height = std::min(rows, size.height);
        c.row_bytes = TIFFScanlineSize64(tif);
        c.bytes = TIFFStripSize64(tif);
    }
    if (c.width == 0 || c.height == 0 || c.row_bytes == 0 || c.bytes == 0)
        return unexpected(t.error(c.tiled ? "damaged TIFF tile layout" : "damaged TIFF strip layout"));
    return c;
}

// Refuses a layout whose decoding costs far more than the picture: a strip or tile whose
// |planes| are far beyond its part of the picture (its samples too many or too deep, or the
// tile far larger than the picture), or strips and tiles whose decoded or stored bytes together
// are far beyond the picture. |whole|: each strip or tile is decoded whole (libtiff's
// conversion); else only the rows that the picture covers.
DecodeResult<void> check_cost(TIFF* tif, const Chunks& c, PixelSize size, const std::vector<unsigned>& planes,
                              bool whole) {
    const std::uint64_t share =
        std::uint64_t(std::min(c.width, size.width)) * std::min(c.height, size.height);
    const std::uint64_t pixels = std::uint64_t(size.width) * size.height;
    if (saturating_mul(c.bytes, planes.size()) > allowance(share)) return unexpected(ImageError::limits());
    const std::uint64_t across = ceil_div(size.width, c.width), down = ceil_div(size.height, c.height);
    const std::uint64_t decoded = whole ? saturating_mul(saturating_mul(across, down), c.bytes)
                                        : saturating_mul(saturating_mul(across, size.height), c.row_bytes);
    if (saturating_mul(decoded, planes.size()) > allowance(pixels)) return unexpected(ImageError::limits());
    // Every strip or tile may claim many bytes of the file, each the same ones.
    std::uint64_t stored = 0;
    for (unsigned p : planes)
        for (std::uint32_t y = 0; y < size.height; y += c.height)
            for (std::uint32_t x = 0; x < size.width; x += c.width) {
                const std::uint32_t at = c.tiled ? TIFFComputeTile(tif, x, y, 0, std::uint16_t(p))
                                                 : TIFFComputeStrip(tif, y, std::uint16_t(p));
                stored += std::min(TIFFGetStrileByteCount(tif, at), UINT64_MAX - stored);
            }
    if (stored > allowance(pixels)) return unexpected(ImageError::limits());
    return {};
}

// Reads |layout|'s picture chunk by chunk (a strip or a tile, with the planes of the used samples
// when they lie in separate planes) into |image|, decoding only the rows of a tile that the
// picture covers.
DecodeResult<void> read_samples(Tiff& t, const SampleLayout& layout, Image& image) {
    TIFF* tif = t.tif;
    const std::uint32_t width = image.width(), height = image.height();
    const auto c = chunks_of(t, {width, height});
    if (!c) return unexpected(c.error());
    std::vector<unsigned> planes;
    for (unsigned s = 0; s < (layout.planar ? layout.samples : 1); ++s)
        if (!layout.planar || sample_used(layout, s)) planes.push_back(s);
    if (auto ok = check_cost(tif, *c, {width, height}, planes, false); !ok) return ok;
    const std::uint64_t pixel_bits = std::uint64_t(layout.planar ? 1 : layout.samples) * layout.bits;
    if (c->row_bytes < (std::uint64_t(c->width) * pixel_bits + 7) / 8)
        return unexpected(t.error("damaged TIFF strip layout"));
    const std::uint64_t most = saturating_mul(std::min(c->height, height), c->row_bytes);
    if (!within(most, planes.size(), 1, kDecodeAllocationLimit)) return unexpected(ImageError::limits());

    std::vector<std::vector<std::uint8_t>> chunks(layout.planar ? layout.samples : 1), unpacked;
    for (unsigned p : planes) chunks[p].resize(std::size_t(most));
    t.messages.reading_pixels = true;
    for (std::uint32_t y0 = 0; y0 < height; y0 += c->height)
        for (std::uint32_t x0 = 0; x0 < width; x0 += c->width) {
            const std::uint32_t rows = std::min(c->height, height - y0),
                                cols = std::min(c->width, width - x0);
            const tmsize_t want = tmsize_t(rows * c->row_bytes);
            for (unsigned p : planes) {
                const tmsize_t got =
                    c->tiled ? TIFFReadEncodedTile(tif, TIFFComputeTile(tif, x0, y0, 0, std::uint16_t(p)),
                                                   chunks[p].data(), want)
                             : TIFFReadEncodedStrip(tif, TIFFComputeStrip(tif, y0, std::uint16_t(p)),
                                                    chunks[p].data(), want);
                if (got < 0 || t.messages.damaged) return unexpected(t.error("TIFF decoding failed"));
            }
            if (layout.bits < 8) {
                // A row at a time: unpacked, a bilevel strip is eight times its size.
                for (std::uint32_t r = 0; r < rows; ++r) {
                    unpack_row(layout, chunks, std::size_t(c->row_bytes), r, cols, unpacked);
                    convert_chunk<std::uint8_t>(layout, unpacked, 0, 1, cols, image, x0, y0 + r);
                }
            } else if (layout.bits == 8)
                convert_chunk<std::uint8_t>(layout, chunks, std::size_t(c->row_bytes), rows, cols, image, x0,
                                            y0);
            else
                convert_chunk<std::uint16_t>(layout, chunks, std::size_t(c->row_bytes), rows, cols, image, x0,
                                             y0);
        }
    return {};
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

// RGB and RGBA with 32-bit floating-point samples, which libtiff's RGBA interface refuses: the
// strips or tiles are read directly, chunk by chunk, clamped to 0..1 and scaled to 8 bits.
DecodeResult<bool> read_float_rgb(Tiff& t, Image& image) {
    std::uint16_t photometric = 0, samples = 1, planar = PLANARCONFIG_CONTIG;
    TIFFGetField(t.tif, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(t.tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(t.tif, TIFFTAG_PLANARCONFIG, &planar);
    if (photometric != PHOTOMETRIC_RGB || samples < 3)
        return unexpected(ImageError::format("floating-point TIFF samples are only read as RGB or RGBA"));
    // Read as the fourth channel, the alpha has to be the fourth sample.
    const Alpha found = find_alpha(t.tif, samples);
    const bool alpha = found.sample == 3;
    const bool premultiplied = alpha && found.associated;
    const int channels = alpha ? 4 : 3;
    const std::uint32_t width = image.width(), height = image.height();
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* row = image.row(y);
        for (std::uint32_t x = 0; x < width; ++x) row[x * 4 + 3] = 255;
    }
    const bool separate = planar == PLANARCONFIG_SEPARATE;
    const std::size_t step = separate ? 1 : samples;  // floats from one pixel to the next
    const int planes = separate ? channels : 1;

    const auto c = chunks_of(t, {width, height});
    if (!c) return unexpected(c.error());
    std::vector<unsigned> used(static_cast<std::size_t>(planes));
    for (int p = 0; p < planes; ++p) used[std::size_t(p)] = unsigned(p);
    if (auto ok = check_cost(t.tif, *c, {width, height}, used, false); !ok) return unexpected(ok.error());

    if (c->tiled) {
        const std::uint32_t tw = c->width, th = c->height;
        if (c->row_bytes < std::uint64_t(tw) * step * 4)
            return unexpected(t.error("damaged TIFF tile layout"));
        const std::uint64_t most = saturating_mul(std::min(th, height), c->row_bytes);
        if (most > kDecodeAllocationLimit) return unexpected(ImageError::limits());
        std::vector<float> tile(std::size_t(most) / 4 + 1);
        const std::size_t row_floats = std::size_t(c->row_bytes) / 4;
        t.messages.reading_pixels = true;
        for (int plane = 0; plane < planes; ++plane)
            for (std::uint32_t ty = 0; ty < height; ty += th)
                for (std::uint32_t tx = 0; tx < width; tx += tw) {
                    const std::uint32_t rows = std::min(th, height - ty), cols = std::min(tw, width - tx);
                    if (TIFFReadEncodedTile(t.tif, TIFFComputeTile(t.tif, tx, ty, 0, std::uint16_t(plane)),
                                            tile.data(), tmsize_t(rows * c->row_bytes)) < 0 ||
                        t.messages.damaged)
                        return unexpected(t.error("TIFF decoding failed"));
                    for (std::uint32_t r = 0; r < rows; ++r)
                        put_floats(tile.data() + std::size_t(r) * row_floats, step, separate ? plane : 0,
                                   separate ? 1 : channels, image.row(ty + r) + std::size_t(tx) * 4, cols);
                }
    } else {
        const tmsize_t size = TIFFScanlineSize(t.tif);
        if (size <= 0) return unexpected(t.error("damaged TIFF strip layout"));
        if (std::uint64_t(size) > kDecodeAllocationLimit) return unexpected(ImageError::limits());
        if (!within(width, step, 4, std::uint64_t(size)))
            return unexpected(t.error("damaged TIFF strip layout"));
        std::vector<float> line(std::size_t(size) / 4 + 1);
        t.messages.reading_pixels = true;
        for (int plane = 0; plane < planes; ++plane)
            for (std::uint32_t y = 0; y < height; ++y) {
                if (TIFFReadScanline(t.tif, line.data(), y, std::uint16_t(plane)) < 0 || t.messages.damaged)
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

Unexpected<ImageError> end_rgba(TIFFRGBAImage& rgba, ImageError error) {
    TIFFRGBAImageEnd(&rgba);
    return unexpected(std::move(error));
}

}  // namespace

DecodeResult<PixelSize> probe_tiff(std::FILE* in) {
    Tiff t;
    if (!open_tiff(t, in)) return unexpected(t.error("not a readable TIFF file"));
    return header_size(t);
}

std::uint64_t tiff_decoding_memory(std::FILE* in) {
    Tiff t;
    if (!open_tiff(t, in)) return 0;
    const auto size = header_size(t);
    if (!size || !check_allocation(size->width, size->height)) return 0;
    const auto c = chunks_of(t, *size);
    if (!c) return 0;
    std::uint16_t samples = 1, planar = PLANARCONFIG_CONTIG;
    TIFFGetFieldDefaulted(t.tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(t.tif, TIFFTAG_PLANARCONFIG, &planar);
    // At most the colours and the alpha are read, each from its plane when they lie apart.
    std::vector<unsigned> planes(planar == PLANARCONFIG_SEPARATE ? std::min<unsigned>(samples, 5) : 1);
    for (unsigned p = 0; p < planes.size(); ++p) planes[p] = p;
    // A layout that is refused costs nothing more.
    if (!check_cost(t.tif, *c, *size, planes, false)) return 0;
    // libtiff reads a compressed strip or tile whole before decoding it.
    std::uint64_t largest = 0;
    const std::uint32_t count = c->tiled ? TIFFNumberOfTiles(t.tif) : TIFFNumberOfStrips(t.tif);
    for (std::uint32_t i = 0; i < count; ++i) largest = std::max(largest, TIFFGetStrileByteCount(t.tif, i));
    return saturating_mul(c->bytes, planes.size()) + largest;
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

    if (const auto layout = sample_layout(t.tif)) {
        Image image = acquire_image(reuse, size->width, size->height);
        if (auto ok = read_samples(t, *layout, image); !ok) return unexpected(ok.error());
        return Decoded{std::move(image), std::move(icc)};
    }

    char message[1024] = {0};
    TIFFRGBAImage rgba;
    if (!TIFFRGBAImageOK(t.tif, message) || !TIFFRGBAImageBegin(&rgba, t.tif, 1, message)) {
        if (t.messages.over_limit) return unexpected(ImageError::limits());
        return unexpected(ImageError::format(message[0] ? message : "unsupported TIFF layout"));
    }
    // Rows as stored, top to bottom: libtiff would otherwise flip them by the orientation tag.
    rgba.orientation = ORIENTATION_TOPLEFT;
    rgba.req_orientation = ORIENTATION_TOPLEFT;
    const bool has_alpha = rgba.alpha != 0;
    // The conversion decodes every strip or tile of the picture whole, each plane of colour and
    // alpha when they lie apart.
    const auto chunks = chunks_of(t, *size);
    if (!chunks) return end_rgba(rgba, chunks.error());
    std::uint16_t samples = 1, planar = PLANARCONFIG_CONTIG, compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(t.tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(t.tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(t.tif, TIFFTAG_COMPRESSION, &compression);
    std::vector<unsigned> planes(planar == PLANARCONFIG_SEPARATE ? std::min<unsigned>(samples, 4) : 1);
    for (unsigned p = 0; p < planes.size(); ++p) planes[p] = p;
    if (auto ok = check_cost(t.tif, *chunks, *size, planes, true); !ok) return end_rgba(rgba, ok.error());
    // Reading the file through the stream, libtiff rounds its buffer for the first tile up to 1 KiB
    // and then takes an uncompressed tile for one of the wrong size; a buffer of the tile's own
    // size is what it expects (as when it maps the file).
    std::vector<std::uint8_t> raw;
    if (chunks->tiled && compression == COMPRESSION_NONE) {
        if (chunks->bytes > kDecodeAllocationLimit) return end_rgba(rgba, ImageError::limits());
        raw.resize(std::size_t(chunks->bytes));
        if (!TIFFReadBufferSetup(t.tif, raw.data(), tmsize_t(raw.size())))
            return end_rgba(rgba, t.error("TIFF decoding failed"));
    }

    Image image = acquire_image(reuse, size->width, size->height);
    // Packed ABGR words, which on a little-endian machine are the bytes R, G, B, A.
    static_assert(std::endian::native == std::endian::little);
    t.messages.reading_pixels = true;
    const int ok =
        TIFFRGBAImageGet(&rgba, reinterpret_cast<std::uint32_t*>(image.data()), size->width, size->height);
    TIFFRGBAImageEnd(&rgba);
    if (!ok || t.messages.damaged) return unexpected(t.error("TIFF decoding failed"));
    // libtiff delivers associated (premultiplied) alpha for both kinds of extra alpha sample.
    if (has_alpha) undo_premultiplied_alpha(image.mutable_view());
    return Decoded{std::move(image), std::move(icc)};
}

}  // namespace pixmill::decoders
