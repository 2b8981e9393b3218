// BMP, a small decoder of our own: Windows headers from BITMAPINFOHEADER to BITMAPV5HEADER and
// OS/2 1.x and 2.x headers; 1, 2, 4 and 8-bit palettes, RLE8 and RLE4, 16 and 32 bits with
// default or explicit bit fields (an alpha mask only where the header gives one), 24 bits;
// bottom-up and top-down rows; an embedded ICC profile of a V5 header.

#include <array>
#include <bit>
#include <cstring>
#include <vector>

#include "core/src/pipeline/decode/decoders.h"

namespace pixmill::decoders {
namespace {

// The values are the header's compression codes; read_header accepts only these five, and OS/2
// headers only the first three.
enum Compression : std::uint32_t { kRgb = 0, kRle8 = 1, kRle4 = 2, kBitFields = 3, kAlphaBitFields = 6 };

// Compared with the 32-bit field at offset 56 of a 124-byte header; only that match makes
// read_header take the profile offset and size.
constexpr std::uint32_t kProfileEmbedded = 0x4D424544;  // 'MBED'
// A 64 MiB ceiling: read_profile gives no profile for a larger size instead of allocating it.
constexpr std::uint32_t kMaxProfileSize = 64u << 20;

ImageError bad(const char* what) { return ImageError::format(what); }

// A bit field reduced to a shift and a largest value, so scale can spread any field width over
// 0..255 with rounding. Example: mask 0x7C00 gives shift 10 and max 31; a field value of 16
// becomes (16*255+15)/31 = 132.
struct Channel {
    std::uint32_t mask = 0;
    int shift = 0;
    std::uint32_t max = 0;

    std::uint8_t scale(std::uint32_t pixel) const {
        // An empty mask reads as full intensity, which makes pixels opaque when no alpha mask is
        // given.
        if (!mask) return 255;
        const std::uint64_t v = (pixel & mask) >> shift;
        return std::uint8_t((v * 255 + max / 2) / max);
    }
};

struct Header {
    std::uint32_t width = 0, height = 0;
    bool top_down = false;
    std::uint32_t bpp = 0;
    std::uint32_t compression = kRgb;
    std::uint32_t data_offset = 0;
    std::uint32_t palette_size = 0;
    std::array<std::array<std::uint8_t, 4>, 256> palette{};  // R, G, B, A
    Channel red, green, blue, alpha;
    std::uint32_t profile_offset = 0, profile_size = 0;  // from the file's start
};

// Only runs of consecutive set bits pass: once shifted down, such a run is 2^n-1, and 2^n-1 & 2^n
// is zero. Example: 0x7C00 becomes 0x1F, and 0x1F & 0x20 = 0; 0x5 gives 5 & 6 = 4 and fails.
DecodeResult<Channel> channel(std::uint32_t mask) {
    Channel c;
    c.mask = mask;
    if (!mask) return c;
    c.shift = std::countr_zero(mask);
    const std::uint32_t bits = mask >> c.shift;
    if ((bits & (bits + 1)) != 0) return unexpected(bad("BMP bit field is not contiguous"));
    c.max = bits;
    return c;
}

// Reads the 14-byte file header together with the first 4 bytes of the info header, which give its
// size. With with_palette false the palette size is still worked out, but no entries are read.
DecodeResult<Header> read_header(std::FILE* in, bool with_palette) {
    std::uint8_t file_header[14 + 4];
    if (!read_exact(in, file_header, sizeof file_header))
        return unexpected(read_failure(in, "BMP header is cut short"));
    if (file_header[0] != 'B' || file_header[1] != 'M') return unexpected(bad("not a BMP file"));
    Header h;
    h.data_offset = le32(file_header + 10);
    const std::uint32_t info_size = le32(file_header + 14);
    static constexpr std::uint32_t kSizes[] = {12, 16, 40, 52, 56, 64, 108, 124};
    if (std::find(std::begin(kSizes), std::end(kSizes), info_size) == std::end(kSizes))
        return unexpected(bad("unknown BMP header size"));
    // The buffer starts zeroed, so fields past the end of a shorter header read as zero.
    std::uint8_t info[124] = {};
    std::memcpy(info, file_header + 14, 4);
    if (!read_exact(in, info + 4, info_size - 4))
        return unexpected(read_failure(in, "BMP header is cut short"));

    // Sizes 16 and 64 are taken as OS/2 2.x and 12 as OS/2 1.x; all three limit the allowed
    // compressions below.
    const bool os2 = info_size == 12 || info_size == 16 || info_size == 64;
    std::uint32_t planes = 0, colours_used = 0;
    // The 12-byte header has unsigned 16-bit width and height, no sign for row order and no
    // compression or colour count, so these stay bottom-up, uncompressed and full-palette.
    if (info_size == 12) {
        h.width = le16(info + 4);
        h.height = le16(info + 6);
        planes = le16(info + 8);
        h.bpp = le16(info + 10);
    } else {
        const std::int32_t width = std::int32_t(le32(info + 4)), height = std::int32_t(le32(info + 8));
        if (width <= 0) return unexpected(bad("BMP width is not positive"));
        if (height == 0) return unexpected(bad("BMP height is zero"));
        h.width = std::uint32_t(width);
        h.top_down = height < 0;
        // The negation widens to 64 bits so that the lowest int32 height, -2147483648, becomes
        // 2147483648 without overflow.
        h.height = h.top_down ? std::uint32_t(-std::int64_t(height)) : std::uint32_t(height);
        planes = le16(info + 12);
        h.bpp = le16(info + 14);
        // A 16-byte OS/2 header ends before the compression field, so it keeps kRgb.
        if (info_size >= 20) h.compression = le32(info + 16);
        if (info_size >= 36) colours_used = le32(info + 32);
    }
    if (planes != 1) return unexpected(bad("BMP plane count is not 1"));
    // Only the 12-byte header can get here with a zero dimension; the other headers were already
    // checked above.
    if (h.width == 0 || h.height == 0) return unexpected(bad("BMP image has no pixels"));
    switch (h.bpp) {
        case 1:
        case 2:
        case 4:
        case 8:
        case 16:
        case 24:
        case 32: break;
        default: return unexpected(bad("unsupported BMP bit depth"));
    }
    // OS/2 2.x numbers its compressions differently above RLE4 (Huffman, RLE24).
    if (os2 && h.compression > kRle4) return unexpected(bad("unsupported BMP compression"));
    switch (h.compression) {
        case kRgb: break;
        case kRle8:
            if (h.bpp != 8) return unexpected(bad("RLE8 needs 8 bits per pixel"));
            break;
        case kRle4:
            if (h.bpp != 4) return unexpected(bad("RLE4 needs 4 bits per pixel"));
            break;
        case kBitFields:
        case kAlphaBitFields:
            if (h.bpp != 16 && h.bpp != 32)
                return unexpected(bad("BMP bit fields need 16 or 32 bits per pixel"));
            break;
        default: return unexpected(bad("unsupported BMP compression"));
    }
    std::uint32_t masks[4] = {0, 0, 0, 0};
    if (h.compression == kBitFields || h.compression == kAlphaBitFields) {
        // Headers of 52 bytes or more carry the red, green and blue masks, and 56 or more also
        // alpha. A 40-byte header is followed in the file by 12 bytes of masks, or 16 with alpha.
        if (info_size >= 52) {
            for (int i = 0; i < 3; ++i) masks[i] = le32(info + 40 + 4 * i);
            if (info_size >= 56) masks[3] = le32(info + 52);
        } else {
            const std::size_t n = h.compression == kAlphaBitFields ? 16 : 12;
            std::uint8_t raw[16];
            if (!read_exact(in, raw, n)) return unexpected(read_failure(in, "BMP bit fields are cut short"));
            for (std::size_t i = 0; i < n / 4; ++i) masks[i] = le32(raw + 4 * i);
        }
        if (!masks[0] || !masks[1] || !masks[2]) return unexpected(bad("BMP bit field mask is empty"));
        // Each colour channel needs bits of its own, and alpha may not share any bit with them.
        if ((masks[0] & masks[1]) || (masks[0] & masks[2]) || (masks[1] & masks[2]) ||
            (masks[3] & (masks[0] | masks[1] | masks[2])))
            return unexpected(bad("BMP bit field masks overlap"));
    } else if (h.bpp == 16) {
        // Default layouts are 5-5-5 for 16 bits and 8-8-8 for 32 bits; with no alpha mask the top
        // bits are ignored and every pixel is opaque.
        masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
    } else if (h.bpp == 32) {
        masks[0] = 0xFF0000, masks[1] = 0xFF00, masks[2] = 0xFF;
    }
    // Sixteen-bit pixels are read with le16, so mask bits above 16 cannot match anything and are
    // dropped.
    if (h.bpp == 16)
        for (auto& m : masks) m &= 0xFFFF;
    Channel* channels[] = {&h.red, &h.green, &h.blue, &h.alpha};
    for (int i = 0; i < 4; ++i) {
        auto c = channel(masks[i]);
        if (!c) return unexpected(c.error());
        *channels[i] = *c;
    }

    // The header stores the profile offset from the start of the info header; adding the 14-byte
    // file header makes it an offset from the start of the file.
    if (info_size == 124 && le32(info + 56) == kProfileEmbedded) {
        h.profile_offset = 14 + le32(info + 112);
        h.profile_size = le32(info + 116);
    }

    // OS/2 1.x palette entries have 3 bytes (B, G, R); all others have 4, and the fourth byte is
    // ignored.
    const std::size_t entry = info_size == 12 ? 3 : 4;
    // A palette that claims more entries than lie before the pixel data is damage.
    const std::uint64_t palette_start = 14 + std::uint64_t(info_size) +
                                        (h.compression == kBitFields && info_size < 52 ? 12 : 0) +
                                        (h.compression == kAlphaBitFields && info_size < 52 ? 16 : 0);
    if (colours_used && h.data_offset >= palette_start &&
        std::uint64_t(colours_used) * entry > h.data_offset - palette_start)
        return unexpected(bad("BMP palette is larger than its place in the file"));
    if (h.bpp <= 8) {
        // A colour count of zero, or one larger than the depth allows, means the full palette.
        // Example: 4 bits with 20 colours gives 16 entries.
        const std::uint32_t full = 1u << h.bpp;
        h.palette_size = colours_used == 0 || colours_used > full ? full : colours_used;
        if (with_palette) {
            std::uint8_t raw[256 * 4];
            // The palette is read from the stream's current position, just after the header or the
            // separate masks. Entries are stored blue first and become R, G, B, 255.
            if (!read_exact(in, raw, entry * h.palette_size))
                return unexpected(read_failure(in, "BMP palette is cut short"));
            for (std::uint32_t i = 0; i < h.palette_size; ++i)
                h.palette[i] = {raw[i * entry + 2], raw[i * entry + 1], raw[i * entry], 255};
        }
    }
    return h;
}

// Bytes are read through the stream; any shortfall is an error, never a partial picture.
struct ByteReader {
    // On end of file ok turns false and 0 is returned, so callers can read several bytes and check
    // ok once.
    std::FILE* in;
    bool ok = true;
    int next() {
        const int c = std::fgetc(in);
        if (c == EOF) ok = false;
        return c == EOF ? 0 : c;
    }
};

// Clipped as the common readers clip: pixels past a row's end are dropped (writers such as
// ImageMagick code the row's padding too), and a delta or a row past the last one ends the
// picture. Data that ends before the last row fails.
DecodeResult<void> decode_rle(std::FILE* in, const Header& h, Image& image) {
    // Pixels that no command reaches, such as those skipped by a delta or left after an early
    // end-of-picture, stay all-zero.
    std::fill(image.data(), image.data() + image.byte_size(), std::uint8_t(0));
    ByteReader r{in};
    // 64-bit counters, so runs and deltas that go past the picture cannot wrap back into it.
    std::uint64_t x = 0, y = 0;  // y counts rows in the order they are stored
    bool bad_index = false;
    // x always advances, but pixels past the row's end are not drawn. A bad index is recorded here
    // and reported once the current command is complete.
    auto put = [&](std::uint32_t index) {
        if (x < h.width) {
            if (index >= h.palette_size) bad_index = true;
            // Bottom-up files store the last image row first, so stored row y lands on image row
            // height-1-y.
            const std::uint32_t row = h.top_down ? std::uint32_t(y) : h.height - 1 - std::uint32_t(y);
            std::memcpy(image.row(row) + x * 4, h.palette[index & 0xFF].data(), 4);
        }
        ++x;
    };
    const bool four = h.compression == kRle4;
    while (y < h.height) {
        // Each command starts with two bytes: a nonzero count is a run of value; a zero count
        // makes value an escape code.
        const int count = r.next(), value = r.next();
        if (!r.ok) return unexpected(read_failure(in, "BMP pixel data is cut short"));
        if (count > 0) {
            // Only the pixels inside the row are drawn; the rest of the run just moves x. In RLE4
            // the run alternates the high and low nibble: count 5 with 0x12 gives 1,2,1,2,1.
            const int shown =
                int(std::min<std::uint64_t>(std::uint64_t(count), x < h.width ? h.width - x : 0));
            for (int i = 0; i < shown; ++i)
                put(four ? (i % 2 == 0 ? std::uint32_t(value) >> 4 : std::uint32_t(value) & 15)
                         : std::uint32_t(value));
            x += std::uint64_t(count - shown);
        } else if (value == 0) {
            // End of line: the next stored row starts at column 0.
            x = 0, ++y;
        } else if (value == 1) {
            // End of picture: the rows not yet reached keep their zero fill.
            break;
        } else if (value == 2) {
            // Delta: right by the first byte and down by the second; a y past the height ends the
            // loop.
            x += std::uint64_t(r.next());
            y += std::uint64_t(r.next());
            if (!r.ok) return unexpected(read_failure(in, "BMP pixel data is cut short"));
        } else {
            // Absolute mode: value literal pixels, two to a byte in RLE4, padded to an even byte
            // count. Example: RLE4 with value 5 reads 3 bytes, skips the low nibble of the last
            // one (2*2+1 is not below 5) and then one pad byte.
            const int bytes = four ? (value + 1) / 2 : value;
            for (int i = 0; i < bytes; ++i) {
                const int b = r.next();
                if (!four) {
                    put(std::uint32_t(b));
                    continue;
                }
                put(std::uint32_t(b) >> 4);
                if (2 * i + 1 < value) put(std::uint32_t(b) & 15);
            }
            if (bytes % 2) r.next();
            if (!r.ok) return unexpected(read_failure(in, "BMP pixel data is cut short"));
        }
        if (bad_index) return unexpected(bad("BMP palette index out of range"));
    }
    return {};
}

DecodeResult<void> decode_rows(std::FILE* in, const Header& h, Image& image) {
    // Rows are padded to a multiple of 4 bytes. Example: width 3 at 24 bits is 72 bits, which
    // rounds up to 12 bytes, of which 9 are used.
    const std::uint64_t row_bytes = (std::uint64_t(h.width) * h.bpp + 31) / 32 * 4;
    std::vector<std::uint8_t> row(row_bytes);
    for (std::uint32_t i = 0; i < h.height; ++i) {
        if (!read_exact(in, row.data(), row.size()))
            return unexpected(read_failure(in, "BMP pixel data is cut short"));
        std::uint8_t* out = image.row(h.top_down ? i : h.height - 1 - i);
        const std::uint8_t* p = row.data();
        if (h.bpp <= 8) {
            const std::uint32_t per_byte = 8 / h.bpp, mask = (1u << h.bpp) - 1;
            for (std::uint32_t x = 0; x < h.width; ++x) {
                // The leftmost pixel lies in the high bits. Example: at 2 bits per pixel, x=0 uses
                // shift 6 and x=1 shift 4.
                const std::uint32_t shift = 8 - h.bpp * (x % per_byte + 1);
                const std::uint32_t index = (p[x / per_byte] >> shift) & mask;
                if (index >= h.palette_size) return unexpected(bad("BMP palette index out of range"));
                std::memcpy(out + std::size_t(x) * 4, h.palette[index].data(), 4);
            }
        } else if (h.bpp == 24) {
            // Stored as blue, green, red; always opaque.
            for (std::uint32_t x = 0; x < h.width; ++x, p += 3, out += 4)
                out[0] = p[2], out[1] = p[1], out[2] = p[0], out[3] = 255;
        } else {
            const std::size_t step = h.bpp / 8;
            for (std::uint32_t x = 0; x < h.width; ++x, p += step, out += 4) {
                // Sixteen and 32-bit pixels are little-endian words, split by the channel masks.
                const std::uint32_t v = step == 2 ? le16(p) : le32(p);
                out[0] = h.red.scale(v), out[1] = h.green.scale(v), out[2] = h.blue.scale(v);
                out[3] = h.alpha.scale(v);
            }
        }
    }
    return {};
}

std::optional<Bytes> read_profile(std::FILE* in, const Header& h) {
    // A missing, empty or oversized profile, or a seek or read that fails, gives no profile, never
    // a decode error.
    if (!h.profile_offset || !h.profile_size || h.profile_size > kMaxProfileSize) return std::nullopt;
    if (::fseeko(in, off_t(h.profile_offset), SEEK_SET) != 0) return std::nullopt;
    Bytes profile(h.profile_size);
    if (!read_exact(in, profile.data(), profile.size())) return std::nullopt;
    return profile;
}

}  // namespace

// Reads only the header, skipping the palette, to report the size.
DecodeResult<PixelSize> probe_bmp(std::FILE* in) {
    auto h = read_header(in, false);
    if (!h) return unexpected(h.error());
    return PixelSize{h->width, h->height};
}

DecodeResult<Decoded> decode_bmp(std::FILE* in, Image* reuse) {
    auto h = read_header(in, true);
    if (!h) return unexpected(h.error());
    if (auto ok = check_allocation(h->width, h->height); !ok) return unexpected(ok.error());
    // Uncompressed rows have a known size: a file too short for them fails before the pixel
    // buffer is allocated.
    if (h->compression != kRle8 && h->compression != kRle4) {
        // Example: width 3 at 24 bits, height 100, data at 54 needs a file of at least 54+1200
        // bytes. If seeking to the end or ftello fails, the check is skipped and read_exact
        // catches the shortfall later.
        const std::uint64_t row_bytes = (std::uint64_t(h->width) * h->bpp + 31) / 32 * 4;
        if (::fseeko(in, 0, SEEK_END) == 0) {
            const off_t end = ::ftello(in);
            if (end >= 0 && std::uint64_t(h->data_offset) + row_bytes * h->height > std::uint64_t(end))
                return unexpected(bad("BMP pixel data is cut short"));
        }
    }
    // Pixel data starts where the header's data offset says, wherever the palette or masks ended.
    if (::fseeko(in, off_t(h->data_offset), SEEK_SET) != 0)
        return unexpected(bad("BMP pixel data offset is invalid"));
    Image image = acquire_image(reuse, h->width, h->height);
    auto done = h->compression == kRle8 || h->compression == kRle4 ? decode_rle(in, *h, image)
                                                                   : decode_rows(in, *h, image);
    if (!done) return unexpected(done.error());
    // The profile is read last because it seeks away from the pixel data.
    return Decoded{std::move(image), read_profile(in, *h)};
}

}  // namespace pixmill::decoders
