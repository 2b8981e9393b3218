/*
 * Tests encode_image for each target through the test decoders, checking each format's side
 * limits, JPEG background flattening, quality, sampling and segment layout, PNG colour type and
 * row filters, WebP's chunk choice and clamping, and AVIF's depth, matrix, EXIF, memory and
 * clamping. Small helpers build pictures and parse the encoded bytes directly where a decoder does
 * not report the detail, such as JPEG APP segments or PNG filter bytes. Byte-for-byte comparisons
 * of two encodings stand in for reading encoder settings back, so they rely on each encoder giving
 * the same bytes for the same input.
 */
#include "core/src/encode/encode.h"
#include "core/src/encode/test_decoders.h"
#include "core/src/metadata/test_support.h"
#include "core/src/testing/peak_memory_test_support.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>

namespace pixmill {
namespace {

using namespace pixmill::testing;

// On failure this records a non-fatal test failure carrying the formatted error text and returns
// empty bytes, so the caller's decode then fails and the case stops at its ASSERT.
Bytes encode_ok(ImageView picture, TargetFormat target, const OutputSettings& settings,
                const CarriedMetadata& metadata = {}, unsigned threads = 1) {
    auto result = encode_image(picture, target, settings, metadata, threads);
    EXPECT_TRUE(result) << (result ? "" : format_convert_error(result.error()));
    return result ? std::move(*result) : Bytes{};
}

// Every pixel gets the same four bytes; the callers read back only the centre pixel, so edges play
// no part.
Picture uniform(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> rgba) {
    return make_picture(
        w, h, 8, [&](std::uint32_t, std::uint32_t, std::uint8_t* p) { std::memcpy(p, rgba.data(), 4); });
}

TEST(EncodeImage, SideLimitsPerFormat) {
    // JPEG's largest side is libjpeg-turbo's, 65500, not the 65535 that a frame header could hold:
    // the library writes no larger side, and such a side gets our limit text, not its English.
    struct Case {
        TargetFormat target;
        std::uint32_t width, height;
        std::string error;  // empty: encoded
    } cases[] = {
        {TargetFormat::Webp, 16384, 10, "16384×10pxは、この形式の上限（16383px）を超えています"},
        {TargetFormat::Webp, 10, 16384, "10×16384pxは、この形式の上限（16383px）を超えています"},
        {TargetFormat::Webp, 16383, 2, ""},
        {TargetFormat::Webp, 2, 16383, ""},
        {TargetFormat::Jpeg, 65536, 1, "65536×1pxは、この形式の上限（65500px）を超えています"},
        {TargetFormat::Jpeg, 65535, 1, "65535×1pxは、この形式の上限（65500px）を超えています"},
        {TargetFormat::Jpeg, 1, 65535, "1×65535pxは、この形式の上限（65500px）を超えています"},
        {TargetFormat::Jpeg, 65501, 2, "65501×2pxは、この形式の上限（65500px）を超えています"},
        {TargetFormat::Jpeg, 2, 65501, "2×65501pxは、この形式の上限（65500px）を超えています"},
        {TargetFormat::Jpeg, 65500, 1, ""},
        {TargetFormat::Jpeg, 1, 65500, ""},
        {TargetFormat::Png, 1, 65536, "1×65536pxは、この形式の上限（65535px）を超えています"},
        {TargetFormat::Png, 65535, 1, ""},
        {TargetFormat::Avif, 65536, 65536, "65536×65536pxは、この形式の上限（65535px）を超えています"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        // The check comes before any pixel is read: rejected pictures need no buffer.
        const bool limit = c.error.find("上限") != std::string::npos;
        // A rejected picture gets a four-byte buffer under a view that claims the full size:
        // 65536×65536 RGBA would need 16 GiB, so the case only passes if nothing is read. An
        // accepted case such as JPEG 65500×1 allocates its real 262000 bytes.
        Bytes pixels(limit ? 4 : std::size_t(c.width) * c.height * 4, 200);
        const ImageView view{pixels.data(), c.width, c.height, std::size_t(c.width) * 4};
        const auto result = encode_image(view, c.target, OutputSettings{}, {});
        if (!c.error.empty()) {
            ASSERT_FALSE(result);
            // The error must be an Encode error holding exactly the limit text, and formatting
            // wraps that text in the common "could not write the picture" prefix.
            EXPECT_EQ(result.error(), ConvertError::encode(c.error));
            EXPECT_EQ(format_convert_error(result.error()), "画像を書き出せませんでした（" + c.error + "）");
        } else {
            EXPECT_TRUE(result) << format_convert_error(result.error());
        }
    }
}

TEST(RgbaToRgb, DropsAlphaAndHonoursStride) {
    const Picture p = make_picture(2, 2, 5, [](std::uint32_t x, std::uint32_t y, std::uint8_t* px) {
        px[0] = std::uint8_t(10 * x + y);
        px[1] = std::uint8_t(20 + x);
        px[2] = std::uint8_t(30 + y);
        px[3] = std::uint8_t(x * 100);
    });
    // Pixel (x, y) is (10x+y, 20+x, 30+y, 100x): row 0 gives (0,20,30) and (10,21,30), row 1 gives
    // (1,20,31) and (11,21,31), with both alpha values gone.
    EXPECT_EQ(rgba_to_rgb(p.view), (Bytes{0, 20, 30, 10, 21, 30, 1, 20, 31, 11, 21, 31}));
}

// Transparent, eight-digit, three-digit "fff" and empty backgrounds all end up white. For
// "#ffffff" under (255,0,0,128), red stays 255 and green and blue are about 255·127/255 = 127; for
// black under (200,100,50) at alpha 51 each channel is scaled by 51/255, giving 40, 20, 10.
TEST(JpegEncoder, FlattensOntoTheBackground) {
    struct Case {
        const char* background;
        std::array<std::uint8_t, 4> pixel;
        std::array<int, 3> expected;
    } cases[] = {
        {"transparent", {0, 0, 0, 0}, {255, 255, 255}},
        {"#00000080", {0, 0, 0, 0}, {255, 255, 255}},  // eight digits: no colour
        {"fff", {0, 0, 0, 0}, {255, 255, 255}},
        {"", {0, 0, 0, 0}, {255, 255, 255}},
        {"#000", {9, 9, 9, 0}, {0, 0, 0}},
        {"#336699", {200, 0, 0, 0}, {0x33, 0x66, 0x99}},
        {"#ffffff", {255, 0, 0, 128}, {255, 127, 127}},
        {"#000000", {10, 200, 30, 255}, {10, 200, 30}},
        {"#000000", {200, 100, 50, 51}, {40, 20, 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("background '") + c.background + "'");
        const Picture p = uniform(16, 16, c.pixel);
        OutputSettings settings;
        settings.background = c.background;
        settings.jpegQuality = 100;
        const auto info = decode_jpeg(encode_ok(p.view, TargetFormat::Jpeg, settings));
        ASSERT_TRUE(info);
        // The sample is pixel (8, 8), away from the picture's edges, and quality 100 keeps the
        // error within one level.
        const std::uint8_t* got = info->picture.rgba.data() + (8 * 16 + 8) * 4;
        for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(got[ch], c.expected[ch], 1) << "channel " << ch;
    }
}

// Quality is clamped into 1..100, so 0 encodes as 1 and 255 as 100. Below 90 the luma is sampled
// 2×2 against 1×1 chroma (4:2:0); from 90 up every component is 1×1 (4:4:4).
TEST(JpegEncoder, QualitySamplingProgressiveAndJfif) {
    struct Case {
        int quality;
        bool progressive;
        int used_quality;
        int luma_sampling;
    } cases[] = {
        {0, false, 1, 2},   {1, false, 1, 2},    {50, true, 50, 2},    {89, false, 89, 2},
        {90, false, 90, 1}, {100, true, 100, 1}, {255, false, 100, 1},
    };
    const Picture p = gradient(47, 33);
    for (const Case& c : cases) {
        SCOPED_TRACE("quality " + std::to_string(c.quality));
        OutputSettings settings;
        settings.jpegQuality = std::uint8_t(c.quality);
        settings.jpegProgressive = c.progressive;
        const auto info = decode_jpeg(encode_ok(p.view, TargetFormat::Jpeg, settings));
        ASSERT_TRUE(info);
        EXPECT_EQ(info->luma_table, reference_luma_table(c.used_quality));
        EXPECT_EQ(info->sampling[0][0], c.luma_sampling);
        EXPECT_EQ(info->sampling[0][1], c.luma_sampling);
        for (int comp = 1; comp < 3; ++comp) {
            EXPECT_EQ(info->sampling[comp][0], 1);
            EXPECT_EQ(info->sampling[comp][1], 1);
        }
        EXPECT_EQ(info->progressive, c.progressive);
        // Every encoding carries a JFIF 1.2 header with density unit 0 and a 1:1 density, that is
        // an aspect ratio only.
        EXPECT_TRUE(info->jfif);
        EXPECT_EQ(info->jfif_major, 1);
        EXPECT_EQ(info->jfif_minor, 2);
        EXPECT_EQ(info->density_unit, 0);
        EXPECT_EQ(info->x_density, 1);
        EXPECT_EQ(info->y_density, 1);
    }
}

// The markers from SOI on, as (marker, data length) until the first table.
std::vector<std::pair<int, std::size_t>> leading_segments(ByteSpan jpeg) {
    // Each APPn segment (markers 0xE0 to 0xEF) is recorded with its data length, which is the
    // stored length minus its own two bytes. The first marker after them is recorded with 0, so a
    // result ending in 0xDB means the quantisation table follows the metadata.
    std::vector<std::pair<int, std::size_t>> out;
    if (jpeg.size() < 2 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return out;
    out.push_back({0xD8, 0});
    std::size_t at = 2;
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF && jpeg[at + 1] >= 0xE0 && jpeg[at + 1] <= 0xEF) {
        const std::size_t length = std::size_t(jpeg[at + 2]) << 8 | jpeg[at + 3];
        out.push_back({jpeg[at + 1], length - 2});
        at += 2 + length;
    }
    if (at + 2 <= jpeg.size()) out.push_back({jpeg[at + 1], 0});
    return out;
}

// Filler bytes with "RGB " at offset 16, the ICC header's colour-space field, so the encoder sees
// an RGB profile.
Bytes rgb_profile(std::size_t size) {
    Bytes profile(size);
    for (std::size_t i = 0; i < size; ++i) profile[i] = std::uint8_t(i * 31 + i / 251);
    std::memcpy(profile.data() + 16, "RGB ", 4);
    return profile;
}

// Each APP2 chunk holds at most 65519 profile bytes: the 65535-byte segment limit, less the two
// length bytes, the 12-byte "ICC_PROFILE" tag with its NUL and the sequence and count bytes. 65520
// bytes thus make 65519 + 1. 254 full chunks are the most written, and a profile one byte over
// that is left out entirely.
TEST(JpegEncoder, IccProfileChunks) {
    struct Case {
        std::size_t size;
        std::vector<std::size_t> chunks;  // empty: not written
    } cases[] = {
        {3144, {3144}},        {65519, {65519}},
        {65520, {65519, 1}},   {254 * 65519, std::vector<std::size_t>(254, 65519)},
        {254 * 65519 + 1, {}},
    };
    const Picture p = gradient(9, 7);
    for (const Case& c : cases) {
        SCOPED_TRACE("profile of " + std::to_string(c.size) + " bytes");
        CarriedMetadata metadata;
        metadata.icc = rgb_profile(c.size);
        const Bytes jpeg = encode_ok(p.view, TargetFormat::Jpeg, OutputSettings{}, metadata);
        std::vector<std::size_t> chunks;
        std::size_t at = 2;
        // The walk stops at start of scan (0xDA), since everything after it is entropy-coded data.
        while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF && jpeg[at + 1] != 0xDA) {
            const std::size_t length = std::size_t(jpeg[at + 2]) << 8 | jpeg[at + 3];
            if (jpeg[at + 1] == 0xE2 && std::memcmp(&jpeg[at + 4], "ICC_PROFILE", 12) == 0) {
                // The sequence number counts from 1 in file order, and every chunk repeats the
                // total count.
                EXPECT_EQ(jpeg[at + 16], chunks.size() + 1) << "sequence number";
                EXPECT_EQ(jpeg[at + 17], c.chunks.size()) << "chunk count";
                chunks.push_back(length - 2 - 14);
            }
            at += 2 + length;
        }
        EXPECT_EQ(chunks, c.chunks);
        const auto info = decode_jpeg(jpeg);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->icc, c.chunks.empty() ? std::nullopt : metadata.icc);  // libjpeg-turbo reassembles it
        EXPECT_EQ(info->picture.width, 9u);
    }
}

// Metadata is written after APP0 in a fixed order: EXIF in APP1, then the ICC chunks in APP2, then
// the tables. APP1 data is the EXIF plus its 6-byte "Exif" header, so 100 bytes give 106 and 65527
// give 65533, the most a segment holds. 65528 bytes of EXIF are dropped while the profile is still
// written: 500 + 14 = 514.
TEST(JpegEncoder, SegmentOrderAndExifLimit) {
    const Picture p = gradient(9, 7);
    // A minimal big-endian TIFF header (byte order "MM", 42, first IFD at offset 8) at the start
    // of an otherwise zero block.
    Bytes exif_block = {'M', 'M', 0, 0x2A, 0, 0, 0, 8};
    struct Case {
        const char* name;
        std::optional<std::size_t> exif;
        std::optional<std::size_t> icc;
        std::vector<std::pair<int, std::size_t>> segments;
    } cases[] = {
        {"nothing", std::nullopt, std::nullopt, {{0xD8, 0}, {0xE0, 14}, {0xDB, 0}}},
        {"EXIF and a two-chunk profile",
         100,
         70000,
         {{0xD8, 0}, {0xE0, 14}, {0xE1, 106}, {0xE2, 65533}, {0xE2, 14 + 70000 - 65519}, {0xDB, 0}}},
        {"EXIF of 65527 bytes fills APP1",
         65527,
         std::nullopt,
         {{0xD8, 0}, {0xE0, 14}, {0xE1, 65533}, {0xDB, 0}}},
        {"EXIF of 65528 bytes is left out", 65528, 500, {{0xD8, 0}, {0xE0, 14}, {0xE2, 514}, {0xDB, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CarriedMetadata metadata;
        if (c.exif) {
            metadata.exif = Bytes(*c.exif, 0);
            std::copy(exif_block.begin(), exif_block.end(), metadata.exif->begin());
        }
        if (c.icc) metadata.icc = rgb_profile(*c.icc);
        const Bytes jpeg = encode_ok(p.view, TargetFormat::Jpeg, OutputSettings{}, metadata);
        EXPECT_EQ(leading_segments(jpeg), c.segments);
        if (c.exif && *c.exif <= 65527) {
            const auto segment = find_jpeg_exif(jpeg);
            ASSERT_TRUE(segment);
            // The EXIF payload found in the file must equal the carried block byte for byte.
            EXPECT_EQ(slice(jpeg, *segment), *metadata.exif);
        }
        EXPECT_TRUE(decode_jpeg(jpeg));
    }
}

// The size cases are not multiples of JPEG's 8- or 16-pixel blocks, so partial blocks at the right
// and bottom edges are covered. Quality 85 uses 4:2:0 and 95 uses 4:4:4, per the sampling test.
TEST(JpegEncoder, RoundTripWithinTolerance) {
    struct Case {
        const char* name;
        std::uint32_t width, height;
        int quality;
        double min_psnr;
    } cases[] = {
        {"47x33 q85 (4:2:0)", 47, 33, 85, 30},
        {"47x33 q95 (4:4:4)", 47, 33, 95, 38},
        {"1x1", 1, 1, 85, 30},
        {"odd 129x3", 129, 3, 90, 34},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Picture p = gradient(c.width, c.height);
        OutputSettings settings;
        settings.jpegQuality = std::uint8_t(c.quality);
        const auto info = decode_jpeg(encode_ok(p.view, TargetFormat::Jpeg, settings));
        ASSERT_TRUE(info);
        EXPECT_GE(psnr(info->picture, p.view, false), c.min_psnr);
    }
}

// Byte 25 is IHDR's colour type: 8 signature bytes, 8 of chunk header, 4 of width, 4 of height and
// 1 of bit depth come first. 2 means RGB and 6 means RGBA; -1 means the file is too short.
int png_colour_type(ByteSpan png) { return png.size() > 25 ? png[25] : -1; }

// Filter byte of every row, from the inflated IDAT stream.
std::vector<int> png_row_filters(ByteSpan png, std::size_t row_bytes, std::uint32_t height) {
    Bytes idat;
    // Each chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, hence the step of
    // 12 + length. All IDAT data is joined because one zlib stream may span several IDAT chunks.
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::size_t length =
            std::size_t(png[at]) << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3];
        if (std::memcmp(&png[at + 4], "IDAT", 4) == 0)
            idat.insert(idat.end(), &png[at + 8], &png[at + 8 + length]);
        at += 12 + length;
    }
    Bytes raw((row_bytes + 1) * height);
    uLongf size = raw.size();
    // The inflated stream has one filter byte in front of each row, which is why the buffer is
    // (row_bytes + 1) × height. The result is empty if inflating fails.
    if (uncompress(raw.data(), &size, idat.data(), idat.size()) != Z_OK) return {};
    std::vector<int> filters;
    for (std::uint32_t y = 0; y < height; ++y) filters.push_back(raw[y * (row_bytes + 1)]);
    return filters;
}

// A single alpha of 254, whether in the last pixel or early in a row, is enough to force colour
// type 6. Only an all-255 alpha gives type 2, and a PSNR of 99 asks for exact pixels either way.
TEST(PngEncoder, ColourTypeFromOpacityAndExactPixels) {
    struct Case {
        const char* name;
        std::function<std::uint8_t(std::uint32_t, std::uint32_t)> alpha;
        int colour_type;
    } cases[] = {
        {"opaque", nullptr, 2},
        {"one pixel at 254, last",
         [](std::uint32_t x, std::uint32_t y) { return x == 46 && y == 32 ? 254 : 255; }, 6},
        {"one pixel at 254, early in a row",
         [](std::uint32_t x, std::uint32_t y) { return x == 3 && y == 7 ? 254 : 255; }, 6},
        {"transparent", [](std::uint32_t x, std::uint32_t) { return std::uint8_t(x * 5); }, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Picture p = gradient(47, 33, c.alpha);
        const Bytes png = encode_ok(p.view, TargetFormat::Png, OutputSettings{});
        EXPECT_EQ(png_colour_type(png), c.colour_type);
        const auto decoded = decode_png(png);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(psnr(*decoded, p.view, true), 99);
    }
}

TEST(PngEncoder, AdaptiveFiltersAndCompressionLevels) {
    // Every row the same ramp: Sub wins on the first row, Up on the others.
    const Picture ramp = make_picture(64, 6, 4, [](std::uint32_t x, std::uint32_t, std::uint8_t* p) {
        p[0] = p[1] = p[2] = std::uint8_t(x * 4);
        p[3] = 255;
    });
    for (PngCompression level : {PngCompression::Standard, PngCompression::Max}) {
        OutputSettings settings;
        settings.pngCompression = level;
        const Bytes png = encode_ok(ramp.view, TargetFormat::Png, settings);
        // The ramp is opaque, so rows are written as RGB, 64 × 3 bytes each. Filter 1 is Sub and 2
        // is Up; identical rows leave Up a zero residual.
        EXPECT_EQ(png_row_filters(png, 64 * 3, 6), (std::vector<int>{1, 2, 2, 2, 2, 2}));
    }
    const Picture p =
        gradient(200, 150, [](std::uint32_t x, std::uint32_t y) { return std::uint8_t(x ^ y); });
    OutputSettings standard, max;
    max.pngCompression = PngCompression::Max;
    const Bytes a = encode_ok(p.view, TargetFormat::Png, standard);
    const Bytes b = encode_ok(p.view, TargetFormat::Png, max);
    // Max may not come out larger than Standard, and both must decode to the same pixels.
    EXPECT_LE(b.size(), a.size());
    EXPECT_EQ(decode_png(a)->rgba, decode_png(b)->rgba);
}

std::string first_chunk(ByteSpan webp) {
    // A WebP file opens with a 12-byte RIFF header ("RIFF", size, "WEBP"), so the first chunk's
    // four-character type sits at offsets 12..16.
    return webp.size() >= 16 ? std::string(webp.begin() + 12, webp.begin() + 16) : "";
}

// Lossy opaque output is the simple "VP8 " form. Lossy output with alpha needs the extended VP8X
// form to hold an ALPH chunk. Lossless output is VP8L either way, since VP8L carries alpha itself.
TEST(WebpEncoder, LossyLosslessAndAlpha) {
    auto visible_alpha = [](std::uint32_t x, std::uint32_t y) { return std::uint8_t(x * 5 + y); };
    struct Case {
        const char* name;
        bool lossless;
        bool alpha;
        std::string first_chunk;
        double min_psnr;
    } cases[] = {
        {"lossy opaque", false, false, "VP8 ", 28},
        {"lossy with alpha", false, true, "VP8X", 28},
        {"lossless opaque", true, false, "VP8L", 99},
        {"lossless with alpha", true, true, "VP8L", 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Picture p = c.alpha ? gradient(47, 33, visible_alpha) : gradient(47, 33);
        OutputSettings settings;
        settings.webpLossless = c.lossless;
        const Bytes webp = encode_ok(p.view, TargetFormat::Webp, settings);
        EXPECT_EQ(first_chunk(webp), c.first_chunk);
        const auto decoded = decode_webp(webp);
        ASSERT_TRUE(decoded);
        EXPECT_GE(psnr(*decoded, p.view, false), c.min_psnr);
        if (c.alpha) {
            // Alpha is compressed losslessly in both modes.
            for (std::size_t i = 0; i < 47 * 33; ++i)
                ASSERT_EQ(decoded->rgba[i * 4 + 3],
                          visible_alpha(std::uint32_t(i % 47), std::uint32_t(i / 47)));
        }
    }
}

// Whole outputs are compared: equal bytes show that quality 0 runs as 1 and 255 as 100, and that
// lossless output does not depend on quality.
TEST(WebpEncoder, QualityClampedAndIgnoredWhenLossless) {
    const Picture p = gradient(47, 33);
    auto encode = [&](bool lossless, int quality) {
        OutputSettings settings;
        settings.webpLossless = lossless;
        settings.webpQuality = std::uint8_t(quality);
        return encode_ok(p.view, TargetFormat::Webp, settings);
    };
    struct Case {
        const char* name;
        bool lossless_a;
        int quality_a;
        bool lossless_b;
        int quality_b;
        bool same;
    } cases[] = {
        {"0 is 1", false, 0, false, 1, true},
        {"255 is 100", false, 255, false, 100, true},
        {"1 differs from 100", false, 1, false, 100, false},
        {"lossless ignores quality", true, 5, true, 95, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(encode(c.lossless_a, c.quality_a) == encode(c.lossless_b, c.quality_b), c.same) << c.name;
}

TEST(AvifEncoder, AlphaDepthMatrixAndExif) {
    const Bytes exif = {'I', 'I', 0x2A, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    struct Case {
        const char* name;
        bool alpha;
        bool with_exif;
        unsigned threads;
    } cases[] = {
        {"opaque", false, false, 1},
        {"opaque with EXIF", false, true, 1},
        {"alpha with EXIF", true, true, 1},
        {"alpha with EXIF on four threads", true, true, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Picture p =
            c.alpha ? gradient(47, 33, [](std::uint32_t x, std::uint32_t) { return std::uint8_t(x * 5); })
                    : gradient(47, 33);
        CarriedMetadata metadata;
        if (c.with_exif) metadata.exif = exif;
        OutputSettings settings;
        settings.avifSpeed = 10;
        settings.avifQuality = 90;
        // The output is always 10-bit with BT.601 matrix coefficients, with or without alpha. EXIF
        // comes back unchanged, and four threads must give the same properties as one.
        const auto info = decode_avif(encode_ok(p.view, TargetFormat::Avif, settings, metadata, c.threads));
        ASSERT_TRUE(info);
        EXPECT_EQ(info->alpha, c.alpha);
        EXPECT_EQ(info->depth, 10u);
        EXPECT_EQ(info->matrix, AVIF_MATRIX_COEFFICIENTS_BT601);
        EXPECT_EQ(info->exif, c.with_exif ? exif : Bytes{});
        EXPECT_GE(psnr(info->picture, p.view, c.alpha), 30);
    }
}

// What the memory plan reserves for the AVIF encoder covers what it takes, on the worst picture
// (noise, which compresses least), with alpha and spare cores too. Measured in a child process.
TEST(AvifEncoder, MemoryStaysWithinItsFigure) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's red zones and quarantine are no measure of the encoder's memory";
#endif
    // 2048² is 4 Mi pixels, so the figure below, computed as bytes per pixel × 4194304 >> 20, is
    // bytes per pixel × 4 MiB.
    const std::uint32_t side = 2048;
    std::uint32_t state = 2463534242u;
    const Picture noise = make_picture(side, side, 0, [&](std::uint32_t, std::uint32_t, std::uint8_t* p) {
        for (int i = 0; i < 4; ++i) {
            // A xorshift32 step with shifts 13, 17 and 5. All four channels are noise, so this
            // picture has alpha as well.
            state ^= state << 13, state ^= state >> 17, state ^= state << 5;
            p[i] = std::uint8_t(state);
        }
    });
    const Picture opaque =
        make_picture(side, side, 0, [&](std::uint32_t x, std::uint32_t y, std::uint8_t* p) {
            // The opaque picture copies the noise's colours and sets alpha to 255, so only the
            // alpha differs between the two.
            std::memcpy(p, noise.view.row(y) + 4 * x, 3);
            p[3] = 255;
        });
    struct Case {
        const char* name;
        const Picture& picture;
        unsigned threads;
    } cases[] = {
        {"alpha, four threads", noise, 4},
        {"opaque, one thread", opaque, 1},
        {"opaque, four threads", opaque, 4},
    };
    const TargetFormat target = TargetFormat::Avif;
    for (const Case& c : cases) {
        OutputSettings settings;
        settings.avifSpeed = 10;
        // The encode runs in a child process and its peak in MiB comes back; a negative value
        // means the measurement itself failed.
        const long peak = child_peak_mib(
            [&] { return bool(encode_image(c.picture.view, target, settings, {}, c.threads)); });
        ASSERT_GE(peak, 0) << c.name;
        const std::uint64_t figure = encoder_bytes_per_pixel(target, settings) * side * side >> 20;
        EXPECT_LE(std::uint64_t(peak), figure) << c.name << ": the plan reserves " << figure << " MiB";
    }
}

TEST(AvifEncoder, PictureTooLargeForTheCodecFailsWithOurText) {
    // libaom cannot take a picture this large, although its sides are within the format's
    // limit. Every row is the same one, so the test holds 64 KiB of pixels, not 1 GiB.
    const std::uint32_t side = 16384;
    std::vector<std::uint8_t> row(std::size_t(side) * 4, 255);
    // A stride of 0 makes every row the same 16384 × 4 = 65536-byte row, giving a 16384² view
    // without 1 GiB of pixels.
    const ImageView picture{row.data(), side, side, 0};
    auto encoded = encode_image(picture, TargetFormat::Avif, OutputSettings{}, {}, 1);
    ASSERT_FALSE(encoded);
    // The codec's failure comes back as an Encode error with the program's own text, not the
    // library's.
    EXPECT_EQ(format_convert_error(encoded.error()),
              "画像を書き出せませんでした（画像が大きすぎてメモリに載りません）");
}

// Speed is clamped into 1..10 and quality into 1..100, shown by byte-identical output. A different
// quality must change the bytes, or the equal cases would prove nothing.
TEST(AvifEncoder, SpeedAndQualityClamped) {
    const Picture p = gradient(16, 16);
    auto encode = [&](int quality, int speed) {
        OutputSettings settings;
        settings.avifQuality = std::uint8_t(quality);
        settings.avifSpeed = std::uint8_t(speed);
        return encode_ok(p.view, TargetFormat::Avif, settings);
    };
    struct Case {
        const char* name;
        int quality_a, speed_a, quality_b, speed_b;
        bool same;
    } cases[] = {
        {"speed 0 runs at 1", 60, 0, 60, 1, true},
        {"speed 200 runs at 10", 60, 200, 60, 10, true},
        {"quality 0 is 1", 0, 10, 1, 10, true},
        {"quality 255 is 100", 255, 10, 100, 10, true},
        {"quality 20 differs from 90", 20, 10, 90, 10, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(encode(c.quality_a, c.speed_a) == encode(c.quality_b, c.speed_b), c.same) << c.name;
}

}  // namespace
}  // namespace pixmill
