/*
 * Tests embed_metadata on PNG and WebP. Plain files are written with libpng and libwebp, and an
 * ICC profile and EXIF block taken from real camera JPEGs are embedded into them. The results are
 * checked by the external tools pngcheck, webpinfo and exiftool, and by decoding the pixels again.
 * Other tests embed into files that already carry both chunks, to confirm the chunks are replaced.
 * They also check that unreadable input, an empty CarriedMetadata and targets other than PNG or
 * WebP come back byte for byte unchanged.
 */
#include "core/src/metadata/metadata.h"
#include "core/src/metadata/test_support.h"

#include <gtest/gtest.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <string>

namespace pixmill {
namespace {

using namespace pixmill::testing;

// A 47×33 test picture; |alpha| false makes it opaque.
Bytes pixels(bool alpha) {
    // 47 × 33 pixels × 4 channels is 6204 bytes. Both sides are odd, so no row or column count
    // lines up with a power of two.
    Bytes p(47 * 33 * 4);
    for (std::size_t i = 0; i < 47 * 33; ++i) {
        p[i * 4 + 0] = std::uint8_t(i * 7);
        p[i * 4 + 1] = std::uint8_t(i * 13);
        p[i * 4 + 2] = std::uint8_t(i / 5);
        // Alpha varies with the index when |alpha| is set, so alpha is neither all opaque nor
        // uniform.
        p[i * 4 + 3] = alpha ? std::uint8_t(i * 3) : 255;
    }
    return p;
}

// Written with libpng's own calls: IHDR, IDAT, IEND and nothing else.
Bytes encode_png_with_libpng(const Bytes& rgba) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng passes each piece of output to this callback, and the io pointer given here is &out,
    // so every piece is appended to |out| in order.
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t size) {
            auto* bytes = static_cast<Bytes*>(png_get_io_ptr(p));
            bytes->insert(bytes->end(), data, data + size);
        },
        nullptr);
    png_set_IHDR(png, info, 47, 33, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Rows are 47 × 4 = 188 bytes apart, so row y starts at byte y × 188 of |rgba|.
    for (std::size_t y = 0; y < 33; ++y) png_write_row(png, rgba.data() + y * 47 * 4);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// Uses libpng's simplified reader and returns an empty buffer on either failure, so a comparison
// against the expected pixels fails instead of reading garbage.
Bytes decode_png_with_libpng(ByteSpan png) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return {};
    // The format must be set before PNG_IMAGE_SIZE, so the buffer is sized for RGBA: 47 × 33 × 4
    // bytes here.
    image.format = PNG_FORMAT_RGBA;
    Bytes out(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.data(), 0, nullptr)) return {};
    return out;
}

// The four kinds cover the image chunk layouts the tests expect: "VP8 " alone, "ALPH" with "VP8 ",
// and "VP8L" with or without a varying alpha.
enum class WebpKind { LossyOpaque, LossyAlpha, LosslessAlpha, LosslessOpaque };

Bytes encode_webp_with_libwebp(WebpKind kind) {
    // Only the alpha kinds get a varying alpha channel; LosslessOpaque encodes RGBA whose alpha is
    // all 255.
    const Bytes rgba = pixels(kind == WebpKind::LossyAlpha || kind == WebpKind::LosslessAlpha);
    std::uint8_t* out = nullptr;
    std::size_t size = 0;
    switch (kind) {
        case WebpKind::LossyOpaque: {
            Bytes rgb;
            // Copies the first three of every four bytes, giving a 141-byte stride (47 × 3) for
            // WebPEncodeRGB.
            for (std::size_t i = 0; i < rgba.size(); i += 4)
                rgb.insert(rgb.end(), rgba.begin() + i, rgba.begin() + i + 3);
            size = WebPEncodeRGB(rgb.data(), 47, 33, 47 * 3, 80, &out);
            break;
        }
        case WebpKind::LossyAlpha: size = WebPEncodeRGBA(rgba.data(), 47, 33, 47 * 4, 80, &out); break;
        case WebpKind::LosslessAlpha:
        case WebpKind::LosslessOpaque:
            size = WebPEncodeLosslessRGBA(rgba.data(), 47, 33, 47 * 4, &out);
            break;
    }
    // The output buffer belongs to libwebp, so it is copied and then released with WebPFree. A
    // failed encode returns size 0 and gives an empty result.
    Bytes bytes(out, out + size);
    WebPFree(out);
    return bytes;
}

Bytes decode_webp(ByteSpan webp) {
    int w = 0, h = 0;
    std::uint8_t* p = WebPDecodeRGBA(webp.data(), webp.size(), &w, &h);
    if (!p) return {};
    // Widened to size_t before multiplying, so w × h × 4 is computed in size_t.
    Bytes out(p, p + std::size_t(w) * h * 4);
    WebPFree(p);
    return out;
}

struct RealMetadata {
    Bytes icc;
    Bytes exif;
};

// Loaded once on first use and shared by all tests. The profile comes from one camera JPEG and the
// EXIF block from another. A field stays empty if its source lacks that data, which is why the
// tool test asserts both are non-empty first.
const RealMetadata& real_metadata() {
    static const RealMetadata m = [] {
        const Bytes canon = read_file(testdata("jpeg-exif-camera/Canon_40D.jpg"));
        const Bytes nikon = read_file(testdata("jpeg-exif-camera/DSCN0010.jpg"));
        RealMetadata r;
        r.icc = jpeg_icc(canon).value_or(Bytes{});
        if (const auto s = find_jpeg_exif(nikon)) r.exif = slice(nikon, *s);
        return r;
    }();
    return m;
}

// Builds a CarriedMetadata holding copies of the real profile and/or EXIF; a field that is not
// asked for stays absent.
CarriedMetadata carried(bool icc, bool exif) {
    CarriedMetadata c;
    if (icc) c.icc = real_metadata().icc;
    if (exif) c.exif = real_metadata().exif;
    return c;
}

TEST(EmbedMetadata, PngChunksReadByPngcheckAndExiftool) {
    // A missing tool fails the test rather than skipping it.
    ASSERT_TRUE(have_tool("pngcheck") && have_tool("exiftool"));
    ASSERT_FALSE(real_metadata().icc.empty());
    ASSERT_FALSE(real_metadata().exif.empty());
    TempDir dir;
    const Bytes rgba = pixels(true);
    const Bytes plain = encode_png_with_libpng(rgba);
    struct Case {
        const char* name;
        bool icc, exif;
        std::vector<std::string> chunks;
    } cases[] = {
        {"both", true, true, {"IHDR", "iCCP", "IDAT", "eXIf", "IEND"}},
        {"profile only", true, false, {"IHDR", "iCCP", "IDAT", "IEND"}},
        {"EXIF only", false, true, {"IHDR", "IDAT", "eXIf", "IEND"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Embedding into a file that already has both chunks replaces them.
        const Bytes first = embed_metadata(plain, TargetFormat::Png, carried(true, true));
        CarriedMetadata wanted = carried(c.icc, c.exif);
        const Bytes out = embed_metadata(first, TargetFormat::Png, wanted);
        const auto file = dir / "out.png";
        write_file(file, out);
        const auto report = pngcheck(file);
        EXPECT_TRUE(report.accepted) << report.output;
        // The expected order puts iCCP between IHDR and IDAT, and eXIf after IDAT, just before
        // IEND.
        EXPECT_EQ(report.chunks, c.chunks) << report.output;
        EXPECT_EQ(exiftool_binary(file, "ICC_Profile"), c.icc ? real_metadata().icc : Bytes{});
        EXPECT_EQ(exiftool_binary(file, "EXIF"), c.exif ? real_metadata().exif : Bytes{});
        // Embedding must not touch the image data: the decoded RGBA must equal the source pixels
        // exactly.
        EXPECT_EQ(decode_png_with_libpng(out), rgba);
    }
}

TEST(EmbedMetadata, PngProfileNameAndMethod) {
    const Bytes out =
        embed_metadata(encode_png_with_libpng(pixels(false)), TargetFormat::Png, carried(true, false));
    // Signature, IHDR (25 bytes), then the iCCP chunk's length and type.
    ASSERT_GT(out.size(), 33u + 13);
    // The PNG signature is 8 bytes and IHDR is 25 (length, type, 13 data bytes, CRC), so the next
    // chunk's length ends at 37 and its type occupies bytes 37 to 40.
    EXPECT_EQ(std::string(out.begin() + 37, out.begin() + 41), "iCCP");
    // The iCCP data must begin with the profile name "icc", its NUL terminator and a compression
    // method byte of 0.
    EXPECT_EQ(Bytes(out.begin() + 41, out.begin() + 46), (Bytes{'i', 'c', 'c', 0, 0}));
}

TEST(EmbedMetadata, UnreadableFilesComeBackUnchanged) {
    const Bytes png = encode_png_with_libpng(pixels(true));
    const Bytes webp = encode_webp_with_libwebp(WebpKind::LossyAlpha);
    // Flipping bit 0x40 changes a byte without changing the file's length.
    auto changed = [](Bytes b, std::size_t at) {
        b[at] ^= 0x40;
        return b;
    };
    auto cut = [](Bytes b, std::size_t size) {
        b.resize(size);
        return b;
    };
    Bytes webp_big_size = webp;
    webp_big_size[4] += 2;  // RIFF size past the end
    struct Case {
        const char* name;
        Bytes bytes;
        TargetFormat target;
    } cases[] = {
        {"PNG with a bad CRC", changed(png, 30), TargetFormat::Png},
        {"PNG cut at two thirds", cut(png, png.size() * 2 / 3), TargetFormat::Png},
        {"PNG without IEND", cut(png, png.size() - 12), TargetFormat::Png},
        {"PNG signature only", cut(png, 8), TargetFormat::Png},
        {"JPEG bytes as PNG", read_file(testdata("jpeg-exif-camera/Nikon_D70.jpg")), TargetFormat::Png},
        {"WebP cut at two thirds", cut(webp, webp.size() * 2 / 3), TargetFormat::Webp},
        {"WebP with a RIFF size past the end", webp_big_size, TargetFormat::Webp},
        {"WebP header only", cut(webp, 12), TargetFormat::Webp},
        {"WebP chunk size past the end", changed(webp, 16 + 3), TargetFormat::Webp},
        {"empty", {}, TargetFormat::Webp},
    };
    // For every case the output must be the exact input bytes, which is how an unreadable file is
    // left as it was.
    for (const Case& c : cases)
        EXPECT_EQ(embed_metadata(c.bytes, c.target, carried(true, true)), c.bytes) << c.name;
}

TEST(EmbedMetadata, NothingToCarryOrNotPngOrWebp) {
    const Bytes png = encode_png_with_libpng(pixels(true));
    // An empty CarriedMetadata leaves even a well-formed PNG unchanged, and so do the JPEG and
    // AVIF targets, which embed_metadata does not edit.
    EXPECT_EQ(embed_metadata(png, TargetFormat::Png, {}), png);
    EXPECT_EQ(embed_metadata(png, TargetFormat::Jpeg, carried(true, true)), png);
    EXPECT_EQ(embed_metadata(png, TargetFormat::Avif, carried(true, true)), png);
}

// The flags byte is checked against the cases: 0x20 goes with a profile, 0x08 with EXIF and 0x10
// with alpha. For example, a lossy picture with alpha and both chunks expects 0x20 | 0x10 | 0x08 =
// 0x38. The lossless opaque case expects no 0x10.
TEST(EmbedMetadata, WebpChunksFlagsAndCanvas) {
    ASSERT_TRUE(have_tool("webpinfo") && have_tool("exiftool"));
    TempDir dir;
    struct Case {
        const char* name;
        WebpKind kind;
        bool icc, exif;
        std::uint8_t flags;
        std::vector<std::string> chunks;
    } cases[] = {
        {"lossy opaque, both", WebpKind::LossyOpaque, true, true, 0x28, {"VP8X", "ICCP", "VP8 ", "EXIF"}},
        {"lossy alpha, both",
         WebpKind::LossyAlpha,
         true,
         true,
         0x38,
         {"VP8X", "ICCP", "ALPH", "VP8 ", "EXIF"}},
        {"lossless alpha, EXIF", WebpKind::LosslessAlpha, false, true, 0x18, {"VP8X", "VP8L", "EXIF"}},
        {"lossless alpha, profile", WebpKind::LosslessAlpha, true, false, 0x30, {"VP8X", "ICCP", "VP8L"}},
        {"lossy opaque, profile", WebpKind::LossyOpaque, true, false, 0x20, {"VP8X", "ICCP", "VP8 "}},
        {"lossless opaque, EXIF", WebpKind::LosslessOpaque, false, true, 0x08, {"VP8X", "VP8L", "EXIF"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes plain = encode_webp_with_libwebp(c.kind);
        // Again over a file that already carries both: the chunks are replaced.
        for (const Bytes& input : {plain, embed_metadata(plain, TargetFormat::Webp, carried(true, true))}) {
            const Bytes out = embed_metadata(input, TargetFormat::Webp, carried(c.icc, c.exif));
            const auto file = dir / "out.webp";
            write_file(file, out);
            const auto report = webpinfo(file);
            EXPECT_TRUE(report.accepted) << report.output;
            EXPECT_EQ(report.chunks, c.chunks) << report.output;
            ASSERT_GE(out.size(), 30u);
            // The VP8X flags are byte 20: 12 bytes of RIFF header and 8 of VP8X chunk header come
            // before it.
            EXPECT_EQ(int(out[20]), int(c.flags));
            // Canvas 47×33, stored minus one.
            EXPECT_EQ(Bytes(out.begin() + 24, out.begin() + 30), (Bytes{46, 0, 0, 32, 0, 0}));
            // The RIFF size is little-endian at bytes 4 to 7. The top byte is widened to uint32
            // before the 24-bit shift so that it is not shifted as a signed int.
            const std::uint32_t riff = out[4] | out[5] << 8 | out[6] << 16 | std::uint32_t(out[7]) << 24;
            EXPECT_EQ(riff, out.size() - 8);
            EXPECT_EQ(exiftool_binary(file, "ICC_Profile"), c.icc ? real_metadata().icc : Bytes{});
            EXPECT_EQ(exiftool_binary(file, "EXIF"), c.exif ? real_metadata().exif : Bytes{});
            // The lossy kinds do not reproduce the source pixels, so the output is compared with
            // the decoded plain file, not with |pixels|.
            EXPECT_EQ(decode_webp(out), decode_webp(plain));
        }
    }
}

TEST(EmbedMetadata, WebpOddSizedChunksArePadded) {
    CarriedMetadata odd;
    // A 401-byte profile and a 33-byte EXIF block have odd lengths, so each chunk needs a pad
    // byte.
    odd.icc = Bytes(401, 7);
    odd.icc->at(16) = 'R';
    odd.exif = Bytes(33, 9);
    const Bytes out =
        embed_metadata(encode_webp_with_libwebp(WebpKind::LossyOpaque), TargetFormat::Webp, odd);
    // With every chunk padded to even length, the whole file stays even.
    EXPECT_EQ(out.size() % 2, 0u);
    // VP8X (18 bytes) then ICCP: header, 401 bytes and one pad byte.
    ASSERT_GT(out.size(), 12u + 18 + 8 + 402 + 4);
    // 12 bytes of RIFF header, 18 of VP8X chunk and 8 of ICCP header, then 401 profile bytes, put
    // the pad byte at 439. The "VP8 " type must follow at 440.
    EXPECT_EQ(out[12 + 18 + 8 + 401], 0);
    EXPECT_EQ(std::string(out.begin() + 12 + 18 + 8 + 402, out.begin() + 12 + 18 + 8 + 406), "VP8 ");
    EXPECT_FALSE(decode_webp(out).empty());
}

}  // namespace
}  // namespace pixmill
