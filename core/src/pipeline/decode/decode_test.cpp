/*
 * Checks the decode entry points against folders of conformance and camera files, and against
 * files built in the test, format by format. Most cases go through decode_file, which recognises
 * the kind from the first kRecogniseBytes bytes, reads the EXIF orientation and decodes with it,
 * as the pipeline does. Results are compared as sizes, single pixels, translucency, exact or mean
 * differences from a reference decode, ICC bytes, and the kind and text of errors. Builders in
 * testing and the local small_tiff write synthetic PNG, JPEG, GIF and TIFF files to temporary
 * files that each test reads back.
 */
#include "core/src/pipeline/decode/decode.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "core/src/pipeline/decode/decoders.h"
#include "core/src/pipeline/decode/test_images.h"
#include "core/src/pipeline/geometry/image_ops.h"
#include "core/src/testing/bytes_test_support.h"

#include <tiffio.h>

namespace pixmill {
namespace {

namespace fs = std::filesystem;
using testing::data;

// The Decode text that map_image_error gives for a Limits error, as MapImageError.Table confirms.
// Tests match error text against it to tell the allocation limit from other failures.
const char kTooBig[] = "画像が大きすぎてメモリに載りません";

// A file that recognition refuses is recorded as a test failure; Jpeg is returned only so the
// caller can carry on to its own checks.
FileKind kind_of(const fs::path& path) {
    auto head = testing::read_bytes(path, kRecogniseBytes);
    auto kind = recognise_file_kind(head);
    EXPECT_TRUE(kind) << path;
    return kind.value_or(FileKind::Jpeg);
}

// Same order as the pipeline: the kind, then read_exif's orientation, then decode_image, so the
// image comes out upright.
ConvertResult<DecodedImage> decode_file(const fs::path& path) {
    const FileKind kind = kind_of(path);
    return decode_image(path, kind, read_exif(path, kind).orientation);
}

// directory_iterator gives no set order; sorting keeps the order of cases and of failure messages
// the same on every run.
std::vector<fs::path> files_in(const std::string& folder, const std::string& ext) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(data(folder)))
        if (e.path().extension() == ext) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

// Steps through every fourth byte from index 3, the alpha of each RGBA8 pixel. One alpha below 255
// makes the image translucent, and an empty image is not translucent.
bool has_translucency(const Image& image) {
    for (std::size_t i = 3; i < image.byte_size(); i += 4)
        if (image.data()[i] != 255) return true;
    return false;
}

// Decodes a test file, checking its size and whether any pixel is translucent.
std::optional<DecodedImage> decode_expecting(const char* file, std::uint32_t width, std::uint32_t height,
                                             bool translucent) {
    // On a failed decode, ADD_FAILURE records the error without stopping the test, and nullopt
    // tells the caller's loop to move on to the next case.
    auto got = decode_file(data(file));
    if (!got) {
        ADD_FAILURE() << file << ": " << format_convert_error(got.error());
        return std::nullopt;
    }
    EXPECT_EQ(got->image.width(), width) << file;
    EXPECT_EQ(got->image.height(), height) << file;
    EXPECT_EQ(has_translucency(got->image), translucent) << file;
    return std::move(got).value();
}

// --- PNG --------------------------------------------------------------------------------------

TEST(PngDecoder, EveryPngSuiteImageDecodesAtItsHeaderSize) {
    // Every suite file apart from the corrupt ones must decode at the size in its IHDR and must
    // probe to that same size.
    int decoded = 0;
    for (const auto& path : files_in("png-pngsuite", ".png")) {
        const auto name = path.filename().string();
        // Names starting with x are the corrupt files, which CorruptSuiteFilesFailAsDecode covers.
        if (name[0] == 'x') continue;
        // 24 bytes hold the 8-byte signature and the IHDR length and type, then the width at
        // offset 16 and the height at 20, both big-endian.
        const auto bytes = testing::read_bytes(path, 24);
        auto got = decode_file(path);
        ASSERT_TRUE(got) << name << ": " << format_convert_error(got.error());
        EXPECT_EQ(got->image.width(), testing::be32_at(bytes, 16)) << name;
        EXPECT_EQ(got->image.height(), testing::be32_at(bytes, 20)) << name;
        auto probed = probe_dimensions(path, FileKind::Png);
        ASSERT_TRUE(probed) << name;
        // The probe must agree with the header too, not only the full decode.
        EXPECT_EQ(*probed, (PixelSize{testing::be32_at(bytes, 16), testing::be32_at(bytes, 20)})) << name;
        ++decoded;
    }
    // At least 160 files must have run, so an empty or missing folder cannot pass.
    EXPECT_GE(decoded, 160);
}

// Adam7 must give exactly the picture of the non-interlaced twin, for every colour type and depth.
TEST(PngDecoder, InterlacedEqualsNonInterlaced) {
    // Each stem names one basi file and one basn file, which are compared with each other.
    const char* stems[] = {"0g01", "0g02", "0g04", "0g08", "0g16", "2c08", "2c16", "3p01",
                           "3p02", "3p04", "3p08", "4a08", "4a16", "6a08", "6a16"};
    for (const char* stem : stems) {
        auto interlaced = decode_file(data(std::string("png-pngsuite/basi") + stem + ".png"));
        auto plain = decode_file(data(std::string("png-pngsuite/basn") + stem + ".png"));
        ASSERT_TRUE(interlaced && plain) << stem;
        // A maximum difference of 0 means every byte of the two images agrees.
        EXPECT_EQ(testing::max_difference(interlaced->image, plain->image), 0) << stem;
    }
}

TEST(PngDecoder, PixelValues) {
    struct Case {
        const char* file;
        std::uint32_t x, y;
        std::uint8_t want[4];
    } cases[] = {
        // 16-bit grey scaled to 8 and replicated; the top-left corner is black.
        {"png-pngsuite/basn0g16.png", 0, 0, {0, 0, 0, 255}},
        // 1-bit grey: the top-left pixel is white... expanded to 255, not 1.
        {"png-pngsuite/basn0g01.png", 0, 0, {255, 255, 255, 255}},
        // tRNS on an RGB image: the transparent colour gets alpha 0.
        {"png-pngsuite/tbrn2c08.png", 0, 0, {255, 255, 255, 0}},
        // Palette alpha from tRNS: three levels and opaque.
        {"png-pngsuite/tm3n3p02.png", 0, 0, {0, 0, 255, 0}},
    };
    for (const auto& c : cases) {
        auto got = decode_file(data(c.file));
        ASSERT_TRUE(got) << c.file;
        // row(y) points at the start of row y, and each pixel takes 4 bytes, so pixel x begins at
        // byte 4x.
        const std::uint8_t* p = got->image.row(c.y) + c.x * 4;
        EXPECT_EQ(std::vector<int>(p, p + 4), std::vector<int>(c.want, c.want + 4)) << c.file;
    }
}

TEST(PngDecoder, Transparency) {
    struct Case {
        const char* file;
        bool translucent;
    } cases[] = {
        {"png-pngsuite/tp0n3p08.png", false}, {"png-pngsuite/tp1n3p08.png", true},
        {"png-pngsuite/tbbn2c16.png", true},  {"png-pngsuite/basn6a16.png", true},
        {"png-pngsuite/basn2c16.png", false}, {"png-metadata/circle-trns-after-plte.png", true},
    };
    for (const auto& c : cases) {
        auto got = decode_file(data(c.file));
        ASSERT_TRUE(got) << c.file;
        // Only whether any alpha is below 255 is checked, not which pixels carry it.
        EXPECT_EQ(has_translucency(got->image), c.translucent) << c.file;
    }
}

TEST(PngDecoder, CorruptSuiteFilesFailAsDecode) {
    int seen = 0;
    for (const auto& path : files_in("png-pngsuite", ".png")) {
        if (path.filename().string()[0] != 'x') continue;
        // seen counts every x file, including those that recognition turns away, so 14 is the
        // number of corrupt files in the folder.
        ++seen;
        // Recognition already refuses the files with a broken signature.
        auto head = testing::read_bytes(path, kRecogniseBytes);
        // A file without a valid signature never reaches a decoder, so only files that pass
        // recognition are decoded.
        if (!recognise_file_kind(head)) continue;
        // The kind is given as Png directly rather than recognised again.
        auto got = decode_image(path, FileKind::Png, 1);
        ASSERT_FALSE(got) << path;
        EXPECT_EQ(got.error().kind, ConvertError::Kind::Decode) << path;
        // A Decode error must carry the decoder's text, never an empty one.
        EXPECT_FALSE(got.error().text.empty()) << path;
    }
    EXPECT_EQ(seen, 14);
}

TEST(PngDecoder, IccProfileFromIccp) {
    auto got = decode_file(data("png-metadata/paris_icc_exif_xmp.png"));
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->icc);
    // Bytes 36 to 39 of an ICC profile header hold the signature acsp, so the returned bytes must
    // begin with a profile header.
    EXPECT_EQ(std::string(got->icc->begin() + 36, got->icc->begin() + 40), "acsp");
    auto none = decode_file(data("png-pngsuite/basn2c08.png"));
    ASSERT_TRUE(none);
    // A file without a profile gives none at all, not an empty one.
    EXPECT_FALSE(none->icc);
}

// --- allocation limit --------------------------------------------------------------------------

TEST(AllocationLimit, CheckedFromTheHeaderBeforeDecoding) {
    struct Case {
        const char* name;
        std::uint32_t width, height;
        bool too_big;
    } cases[] = {
        {"12000 square needs 576 MB", 12000, 12000, true},
        {"just under 512 MiB", 11585, 11585, false},
        {"exactly 512 MiB", 16384, 8192, false},
        {"one row more", 16384, 8193, true},
    };
    // At 4 bytes a pixel against 536870912 bytes: 11585² × 4 = 536848900 fits. 16384 × 8192 × 4 is
    // exactly the limit and fits, one more row passes it, and 12000² × 4 = 576000000 does not fit.
    for (const auto& c : cases) {
        testing::TempFile file(testing::png_header_only(c.width, c.height), ".png");
        auto got = decode_image(file.path(), FileKind::Png, 1);
        // Both kinds of file fail, and only the text tells them apart: the limit text when the
        // header is too large, another Decode text when the missing pixel data is reached.
        ASSERT_FALSE(got) << c.name;  // no pixel data in either case
        EXPECT_EQ(got.error().kind, ConvertError::Kind::Decode) << c.name;
        EXPECT_EQ(got.error().text == kTooBig, c.too_big) << c.name << ": " << got.error().text;
        // probe_dimensions applies the same check, so it gives a size exactly when decoding does
        // not fail on the limit.
        EXPECT_EQ(probe_dimensions(file.path(), FileKind::Png).has_value(), !c.too_big) << c.name;
    }
    // A suite file whose header alone passes the limit must fail with exactly the limit error.
    auto bmp = decode_file(data("bmp-bmpsuite/b/reallybig.bmp"));
    ASSERT_FALSE(bmp);
    EXPECT_EQ(bmp.error(), ConvertError::decode(kTooBig));
}

// --- JPEG -------------------------------------------------------------------------------------

// Every file of a series shows the same upright picture once its orientation is applied.
TEST(JpegDecoder, OrientationSeriesLooksTheSame) {
    for (const char* series : {"Landscape", "Portrait"}) {
        // Each series has files _0 to _8 of one picture; _1 gives the reference size and pixels.
        const auto base = data(std::string("jpeg-exif-orientation/") + series + "_1.jpg");
        auto reference = decode_file(base);
        ASSERT_TRUE(reference);
        const PixelSize upright = {reference->image.width(), reference->image.height()};
        for (int n = 0; n <= 8; ++n) {
            const auto path =
                data(std::string("jpeg-exif-orientation/") + series + "_" + std::to_string(n) + ".jpg");
            const ExifData exif = read_exif(path, FileKind::Jpeg);
            // The _0 file carries no orientation, so read_exif gives its default of 1.
            EXPECT_EQ(exif.orientation, n == 0 ? 1 : n) << path;
            auto got = decode_image(path, FileKind::Jpeg, exif.orientation);
            ASSERT_TRUE(got) << path;
            EXPECT_EQ(got->image.width(), upright.width) << path;
            EXPECT_EQ(got->image.height(), upright.height) << path;
            EXPECT_LT(testing::mean_difference(got->image, reference->image), 4.0) << path;
            // The probe gives the stored size; the caller swaps it for 5 to 8.
            auto probed = probe_dimensions(path, FileKind::Jpeg);
            ASSERT_TRUE(probed) << path;
            // Orientations 5 to 8 swap the axes, so the stored size is the upright one turned on
            // its side.
            const bool swapped = n >= 5;
            const PixelSize stored = swapped ? PixelSize{upright.height, upright.width} : upright;
            EXPECT_EQ(*probed, stored) << path;
        }
    }
}

TEST(JpegDecoder, CameraFiles) {
    struct Case {
        const char* file;
        std::uint32_t width, height;
        bool icc;
        int orientation;
    } cases[] = {
        {"jpeg-exif-camera/DSCN0010.jpg", 640, 480, false, 1},
        {"jpeg-exif-camera/Canon_40D.jpg", 100, 68, true, 1},
        {"jpeg-exif-camera/Nikon_D70.jpg", 100, 66, true, 1},
        {"jpeg-exif-camera/Kodak_CX7530.jpg", 100, 78, false, 1},
        {"jpeg-exif-camera/exiftool_GPS.jpg", 120, 80, false, 1},
        {"jpeg-exif-camera/Samsung_SM-G930F_0_length_string.jpg", 4032, 2012, false, 1},
        {"jpeg-exif-camera/paris_exif_xmp_icc.jpg", 403, 302, true, 1},
        {"jpeg-exif-camera/paris_exif_orientation_5.jpg", 302, 403, false, 5},
    };
    for (const auto& c : cases) {
        const auto path = data(c.file);
        const ExifData exif = read_exif(path, FileKind::Jpeg);
        EXPECT_EQ(exif.orientation, c.orientation) << c.file;
        ASSERT_TRUE(exif.block) << c.file;
        EXPECT_TRUE((*exif.block)[0] == 'I' || (*exif.block)[0] == 'M') << c.file;
        auto got = decode_image(path, FileKind::Jpeg, exif.orientation);
        ASSERT_TRUE(got) << c.file << ": " << format_convert_error(got.error());
        EXPECT_EQ(got->image.width(), c.width) << c.file;
        EXPECT_EQ(got->image.height(), c.height) << c.file;
        // Whether a profile comes out is checked per file, since only some of the camera files
        // carry one.
        EXPECT_EQ(got->icc.has_value(), c.icc) << c.file;
        EXPECT_FALSE(has_translucency(got->image)) << c.file;
    }
}

// Four-component JPEGs come out as the RGB colour they stand for, Adobe's inverted CMYK and YCCK.
TEST(JpegDecoder, CmykAndYcck) {
    struct Case {
        const char* name;
        std::uint8_t adobe_cmyk[4];  // inverted: 255 is no ink
        std::uint8_t rgb[3];
    } cases[] = {
        {"white", {255, 255, 255, 255}, {255, 255, 255}},
        {"black key", {255, 255, 255, 0}, {0, 0, 0}},
        {"red", {255, 0, 0, 255}, {255, 0, 0}},
        {"half grey through key", {255, 255, 255, 128}, {128, 128, 128}},
    };
    for (const auto& c : cases)
        for (bool ycck : {false, true}) {
            // A 17 × 9 four-component JPEG is built from the case's inverted values, once as CMYK
            // and once as YCCK.
            testing::TempFile file(testing::cmyk_jpeg(17, 9, c.adobe_cmyk, ycck), ".jpg");
            auto got = decode_image(file.path(), FileKind::Jpeg, 1);
            ASSERT_TRUE(got) << c.name;
            ASSERT_EQ(got->image.width(), 17u);
            // The pixel at (8, 4) is the centre of 17 × 9. Its three colours may differ from the
            // expected RGB by 3, and its alpha must be 255.
            const std::uint8_t* p = got->image.row(4) + 8 * 4;
            for (int i = 0; i < 3; ++i)
                EXPECT_NEAR(p[i], c.rgb[i], 3) << c.name << (ycck ? " ycck" : " cmyk") << i;
            EXPECT_EQ(p[3], 255);
        }
}

// A picture that is to shrink a lot decodes at 1/8, 2/8 or 4/8 of its size, else at 5/8 to 7/8
// (3/8 is passed over): the smallest of these that is still at least the asked upright size,
// whichever way the file is stored.
TEST(JpegDecoder, ReducedSizeCoversTheAskedSize) {
    struct Case {
        PixelSize at_least;  // upright
        double scale;
    } cases[] = {
        {{1, 1}, 0.125},      {{225, 150}, 0.125}, {{226, 150}, 0.25},    {{225, 151}, 0.25},
        {{450, 300}, 0.25},   {{451, 300}, 0.5},   {{900, 600}, 0.5},     {{901, 600}, 0.625},
        {{1125, 750}, 0.625}, {{1126, 750}, 0.75}, {{1575, 1050}, 0.875}, {{1576, 1050}, 1.0},
        {{1800, 1200}, 1.0},
    };
    // Landscape_1 is 1800 × 1200, as the size checks below assume; its full decode is the
    // reference for every reduced one.
    const auto base = data("jpeg-exif-orientation/Landscape_1.jpg");
    auto full = decode_image(base, FileKind::Jpeg, 1);
    ASSERT_TRUE(full);
    // Orientations 6 and 8 swap the axes, so decode_image must turn the upright at_least before
    // asking the decoder; 1 and 3 do not swap.
    for (int n : {1, 6, 3, 8}) {
        const auto path = data("jpeg-exif-orientation/Landscape_" + std::to_string(n) + ".jpg");
        // With 1800 × 1200 upright, 225 × 150 is met by 1/8 exactly, but 226 × 150 is not (225 <
        // 226), so 2/8 gives 450 × 300. 901 × 600 passes 4/8 (900) and, 3/8 being skipped, lands
        // on 5/8 at 1125 × 750. 1576 × 1050 is beyond 7/8 (1575) and decodes at full size.
        for (const auto& c : cases) {
            const std::string what = path.filename().string() + " at least " +
                                     std::to_string(c.at_least.width) + "x" +
                                     std::to_string(c.at_least.height);
            auto got = decode_image(path, FileKind::Jpeg, n, nullptr, c.at_least);
            ASSERT_TRUE(got) << what;
            EXPECT_EQ(got->scale, c.scale) << what;
            // Expected sides are 1800 and 1200 times the scale, which is a whole number for every
            // scale in the cases, for example 0.875 × 1200 = 1050.
            EXPECT_EQ(got->image.width(), std::uint32_t(1800 * c.scale)) << what;
            EXPECT_EQ(got->image.height(), std::uint32_t(1200 * c.scale)) << what;
            // Upright and the same picture: the full decoding, averaged over the same blocks, or
            // resampled where no whole number of pixels makes one.
            const std::uint32_t k = std::uint32_t(1 / c.scale);
            const bool blocks = k * c.scale == 1.0;
            const Image resampled = blocks ? Image()
                                           : resample(full->image.view(), got->image.width(),
                                                      got->image.height(), ResampleFilter::Lanczos3);
            double diff = 0;
            for (std::uint32_t y = 0; y < got->image.height(); ++y)
                for (std::uint32_t x = 0; x < got->image.width(); ++x)
                    for (int ch = 0; ch < 3; ++ch) {
                        // want starts at the resampled value only when there is one. For block
                        // scales it starts at 0, sums k × k full-size pixels and then divides by k
                        // × k.
                        double want = resampled.empty() ? 0 : resampled.row(y)[4 * x + ch];
                        if (blocks) {
                            for (std::uint32_t j = 0; j < k; ++j)
                                for (std::uint32_t i = 0; i < k; ++i)
                                    want += full->image.row(y * k + j)[4 * (x * k + i) + ch];
                            want /= k * k;
                        }
                        diff += std::abs(want - got->image.row(y)[4 * x + ch]);
                    }
            // The mean absolute difference per colour channel must stay below 4.
            EXPECT_LT(diff / (3.0 * got->image.width() * got->image.height()), 4.0) << what;
        }
    }
    // Other formats always decode at full size.
    auto png = decode_image(data("png-pngsuite/basn2c08.png"), FileKind::Png, 1, nullptr, PixelSize{1, 1});
    ASSERT_TRUE(png);
    EXPECT_EQ(png->scale, 1.0);
    EXPECT_EQ(png->image.width(), 32u);
}

// A batch of photos can decode into one buffer large enough for each.
TEST(JpegDecoder, ReusesABufferLargeEnough) {
    const auto path = data("jpeg-exif-orientation/Landscape_1.jpg");
    auto first = decode_image(path, FileKind::Jpeg, 1);
    ASSERT_TRUE(first);
    Image reuse = std::move(first->image);
    const std::uint8_t* buffer = reuse.data();
    auto second = decode_image(path, FileKind::Jpeg, 1, &reuse);
    ASSERT_TRUE(second);
    // The same data pointer shows that the first picture's memory was reused and no fresh buffer
    // was taken.
    EXPECT_EQ(second->image.data(), buffer);
    Image other(5, 5);
    // A 5 × 5 buffer cannot hold 1800 × 1200, so acquire_image empties it before allocating a new
    // one.
    auto third = decode_image(path, FileKind::Jpeg, 1, &other);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->image.width(), 1800u);
    EXPECT_TRUE(other.empty());  // too small: let go, so that a worker never keeps both
    // 2000 × 1300 is more than needed; it is reshaped to 1800 × 1200, keeping its memory.
    Image larger(2000, 1300);
    const std::uint8_t* larger_buffer = larger.data();
    auto fourth = decode_image(path, FileKind::Jpeg, 1, &larger);
    ASSERT_TRUE(fourth);
    EXPECT_EQ(fourth->image.data(), larger_buffer);
    EXPECT_EQ(fourth->image.width(), 1800u);
    EXPECT_EQ(fourth->image.height(), 1200u);
    // Decoding into a larger reused buffer must not change a single byte of the result.
    EXPECT_EQ(testing::max_difference(fourth->image, second->image), 0);
}

// --- BMP --------------------------------------------------------------------------------------

TEST(BmpDecoder, GoodSuiteMatchesReferences) {
    // Each suite file maps to the stem of its PNG reference. Several stems share one reference, so
    // differently stored copies of a picture must decode to the same pixels.
    const std::map<std::string, std::string> reference = {
        {"pal1", "pal1"},
        {"pal1wb", "pal1"},
        {"pal1bg", "pal1bg"},
        {"pal4", "pal4"},
        {"pal4gs", "pal4gs"},
        {"pal4rle", "pal4"},
        {"pal8", "pal8"},
        {"pal8gs", "pal8gs"},
        {"pal8-0", "pal8"},
        {"pal8rle", "pal8"},
        {"pal8w124", "pal8w124"},
        {"pal8w125", "pal8w125"},
        {"pal8w126", "pal8w126"},
        {"pal8topdown", "pal8"},
        {"pal8nonsquare", "pal8nonsquare-e"},
        {"pal8os2", "pal8"},
        {"pal8v4", "pal8"},
        {"pal8v5", "pal8"},
        {"rgb16", "rgb16"},
        {"rgb16bfdef", "rgb16"},
        {"rgb16-565", "rgb16-565"},
        {"rgb16-565pal", "rgb16-565"},
        {"rgb24", "rgb24"},
        {"rgb24pal", "rgb24"},
        {"rgb32", "rgb24"},
        {"rgb32bfdef", "rgb24"},
        {"rgb32bf", "rgb24"},
    };
    int seen = 0;
    for (const auto& path : files_in("bmp-bmpsuite/g", ".bmp")) {
        const auto stem = path.stem().string();
        // Every file in the folder must have an entry, so a new file cannot pass unchecked. With
        // seen required to equal the 27 entries, the folder holds exactly these files.
        ASSERT_TRUE(reference.count(stem)) << stem;
        auto got = decode_file(path);
        ASSERT_TRUE(got) << stem << ": " << format_convert_error(got.error());
        // The reference goes through the PNG decoder, so the BMP result is compared byte for byte
        // against another decoder's output.
        auto want = decode_file(data("bmp-bmpsuite/html/" + reference.at(stem) + ".png"));
        ASSERT_TRUE(want) << stem;
        EXPECT_EQ(testing::max_difference(got->image, want->image), 0) << stem;
        ++seen;
    }
    EXPECT_EQ(seen, 27);
}

// Bad files fail cleanly. Four of them are bad only in fields a decoder need not read (the
// density, the file and image size fields); those decode to the suite's usual picture. The
// run-length files that write past the picture, or store it top-down, are read as ImageMagick
// reads them (reader_agreement_test.cpp).
TEST(BmpDecoder, BadSuiteFailsCleanly) {
    // Eleven files that must decode. Every other file that recognition accepts must fail as Decode
    // with a text.
    const std::set<std::string> harmless = {"baddens1",   "baddens2",   "badfilesize", "badbitssize",
                                            "badrle",     "badrlebis",  "badrleter",   "badrle4",
                                            "badrle4bis", "badrle4ter", "rletopdown"};
    for (const auto& path : files_in("bmp-bmpsuite/b", ".bmp")) {
        const auto stem = path.stem().string();
        auto head = testing::read_bytes(path, kRecogniseBytes);
        // Files that recognition refuses are never decoded here.
        if (!recognise_file_kind(head)) continue;
        auto got = decode_image(path, FileKind::Bmp, 1);
        if (harmless.count(stem)) {
            ASSERT_TRUE(got) << stem << ": " << format_convert_error(got.error());
            // 127 is the width every harmless file must decode to.
            EXPECT_EQ(got->image.width(), 127u) << stem;
            continue;
        }
        ASSERT_FALSE(got) << stem;
        EXPECT_EQ(got.error().kind, ConvertError::Kind::Decode) << stem;
        EXPECT_FALSE(got.error().text.empty()) << stem;
    }
}

// Questionable files may decode or fail; they never crash (the sanitizer build watches).
TEST(BmpDecoder, QuestionableSuiteNeverCrashes) {
    int decoded = 0;
    for (const auto& path : files_in("bmp-bmpsuite/q", ".bmp")) {
        auto got = decode_image(path, FileKind::Bmp, 1);
        if (got) {
            ++decoded;
            EXPECT_GT(got->image.width(), 0u) << path;
        } else {
            // A failure must still be a Decode error, never Io.
            EXPECT_EQ(got.error().kind, ConvertError::Kind::Decode) << path;
        }
    }
    // More than 20 of the files must decode, so accepting them is covered as well as not crashing.
    EXPECT_GT(decoded, 20);
}

TEST(BmpDecoder, EmbeddedProfile) {
    auto got = decode_file(data("bmp-bmpsuite/q/rgb24prof.bmp"));
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->icc);
    EXPECT_EQ(std::string(got->icc->begin() + 36, got->icc->begin() + 40), "acsp");
}

// --- WebP -------------------------------------------------------------------------------------

TEST(WebpDecoder, LosslessVectorsDecodeExactly) {
    // Two reference PNGs: the 16 vec_1 files must each decode to the grid picture, and the vec_2
    // file to the peak picture, with no byte different.
    auto grid = decode_file(data("webp/lossless_vec_1_reference_grid.png"));
    auto peak = decode_file(data("webp/lossless_vec_2_reference_peak.png"));
    ASSERT_TRUE(grid && peak);
    for (int i = 0; i < 16; ++i) {
        const auto path = data("webp/lossless_vec_1_" + std::to_string(i) + ".webp");
        auto got = decode_file(path);
        ASSERT_TRUE(got) << path;
        EXPECT_EQ(testing::max_difference(got->image, grid->image), 0) << path;
    }
    auto got = decode_file(data("webp/lossless_vec_2_0.webp"));
    ASSERT_TRUE(got);
    EXPECT_EQ(testing::max_difference(got->image, peak->image), 0);
}

TEST(WebpDecoder, StillFilesDecode) {
    struct Case {
        const char* file;
        std::uint32_t width, height;
        bool translucent;
    } cases[] = {
        {"webp/test.webp", 128, 128, false},
        {"webp/bug3.webp", 95, 95, false},
        {"webp/small_1x1.webp", 1, 1, false},
        {"webp/small_13x1.webp", 13, 1, false},
        {"webp/small_31x13.webp", 31, 13, false},
        {"webp/very_short.webp", 63, 66, false},
        {"webp/vp80-00-comprehensive-001.webp", 176, 144, false},
        {"webp/lossless1.webp", 1000, 307, true},
        {"webp/lossy_alpha1.webp", 1000, 307, true},
        {"webp/alpha_no_compression.webp", 16, 16, true},
        {"webp/one_color_no_palette.webp", 100, 100, true},
        {"webp/bad_palette_index.webp", 128, 128, true},
        {"webp/exiftool_RIFF_exif_xmp_alpha.webp", 1, 1, true},
    };
    for (const auto& c : cases) {
        auto got = decode_expecting(c.file, c.width, c.height, c.translucent);
        if (!got) continue;
        // probe_dimensions must give the same size from the header alone.
        EXPECT_EQ(probe_dimensions(data(c.file), FileKind::WebP), (PixelSize{c.width, c.height})) << c.file;
    }
    // Every other file of the folder decodes too.
    for (const auto& path : files_in("webp", ".webp")) {
        // Files named animated are left out of this loop.
        if (path.filename().string().starts_with("animated")) continue;
        auto got = decode_file(path);
        // The error text is formatted only when the decode failed, so got.error() is not read on
        // success.
        EXPECT_TRUE(got) << path << ": " << (got ? "" : format_convert_error(got.error()));
    }
}

// --- GIF --------------------------------------------------------------------------------------

TEST(GifDecoder, FirstFrameOnTheScreen) {
    struct Case {
        const char* file;
        std::uint32_t width, height;
        bool translucent;
    } cases[] = {
        {"gif/static_nontransparent.gif", 100, 100, false},
        {"gif/static_transparent.gif", 100, 100, true},
        {"gif/exiftool_GIF_xmp_icc.gif", 8, 8, false},
        {"gif/animated_loop.gif", 100, 100, false},
        {"gif/animated_loop_interlaced.gif", 100, 100, false},
        {"gif/animated_transparent_loop_frames_out_of_bounds.gif", 100, 100, true},
        {"gif/linku_star_animated.gif", 159, 159, true},
    };
    for (const auto& c : cases) {
        auto got = decode_expecting(c.file, c.width, c.height, c.translucent);
        if (!got) continue;
    }
    // Interlaced rows land where they belong.
    auto plain = decode_file(data("gif/animated_loop.gif"));
    auto interlaced = decode_file(data("gif/animated_loop_interlaced.gif"));
    ASSERT_TRUE(plain && interlaced);
    EXPECT_EQ(testing::max_difference(plain->image, interlaced->image), 0);
}

// The ICCRGBG1 application extension holds a profile in data sub-blocks.
TEST(GifDecoder, IccProfileFromTheApplicationExtension) {
    auto sample = decode_file(data("gif/exiftool_GIF_xmp_icc.gif"));
    ASSERT_TRUE(sample);
    ASSERT_TRUE(sample->icc);
    // The sample's profile is 492 bytes; bytes 16 to 19 of an ICC header give its colour space,
    // and 36 to 39 the acsp signature.
    EXPECT_EQ(sample->icc->size(), 492u);
    EXPECT_EQ(std::string(sample->icc->begin() + 16, sample->icc->begin() + 20), "RGB ");
    EXPECT_EQ(std::string(sample->icc->begin() + 36, sample->icc->begin() + 40), "acsp");

    // Profiles across several sub-blocks come out whole; a GIF without the extension has none.
    for (std::size_t size : {1u, 255u, 256u, 3000u}) {
        std::vector<std::uint8_t> profile(size);
        // The byte pattern changes with i, so a sub-block joined out of order or cut short does
        // not match.
        for (std::size_t i = 0; i < size; ++i) profile[i] = std::uint8_t(i * 31 + 7);
        testing::TempFile file(testing::gif_file(3, 2, {{0, 0, 3, 2}}, profile), ".gif");
        auto got = decode_image(file.path(), FileKind::Gif, 1);
        ASSERT_TRUE(got) << size;
        // The profile must come back byte for byte as it was written.
        EXPECT_EQ(got->icc, profile) << size;
    }
    auto none = decode_file(data("gif/static_nontransparent.gif"));
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->icc);
}

// An extension without data sub-blocks ends at its first zero; giflib's own empty comments, which
// carry one zero more, read as well.
TEST(GifDecoder, ExtensionsWithoutData) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> extension;
    } cases[] = {
        {"zero-length comment", {0x21, 0xFE, 0x00}},
        {"zero-length comment and a stray terminator", {0x21, 0xFE, 0x00, 0x00}},
        {"zero-length application block", {0x21, 0xFF, 0x00}},
        {"comment", {0x21, 0xFE, 0x03, 'a', 'b', 'c', 0x00}},
    };
    // 13 bytes of header and logical screen descriptor, then a global colour table of 2 entries ×
    // 3 bytes, make 19, the offset of the first image descriptor.
    const std::size_t first_record = 13 + 2 * 3;  // the header, the screen and its two colours
    for (const Case& c : cases) {
        for (const bool animated : {false, true}) {
            std::vector<testing::GifFrame> frames = {{0, 0, 3, 2}};
            // The animated variant adds a second frame, so is_animated must read past the inserted
            // extension to find it.
            if (animated) frames.push_back({1, 1, 1, 1});
            std::vector<std::uint8_t> bytes = testing::gif_file(3, 2, frames);
            // 0x2C introduces an image descriptor; the assertion confirms the offset before
            // anything is inserted there.
            ASSERT_EQ(bytes[first_record], 0x2C);
            // The extension goes in front of the first image, where a reader must get past it to
            // reach the frame.
            bytes.insert(bytes.begin() + first_record, c.extension.begin(), c.extension.end());
            testing::TempFile file(bytes, ".gif");
            auto head = testing::read_bytes(file.path(), kRecogniseBytes);
            auto moving = is_animated(FileKind::Gif, file.path(), head);
            ASSERT_TRUE(moving) << c.name;
            EXPECT_EQ(*moving, animated) << c.name;
            auto got = decode_image(file.path(), FileKind::Gif, 1);
            ASSERT_TRUE(got) << c.name << ": " << got.error().text;
            ASSERT_EQ(got->image.width(), 3u) << c.name;
            // Every byte of the decoded 3 × 2 picture must be 255, so an extension that throws the
            // reader off shows as a changed byte.
            for (std::size_t i = 0; i < got->image.byte_size(); ++i)
                EXPECT_EQ(got->image.data()[i], 255) << c.name << " byte " << i;
        }
    }
}

// --- TIFF -------------------------------------------------------------------------------------

TEST(TiffDecoder, ConformanceFiles) {
    struct Case {
        const char* file;
        std::uint32_t width, height;
        bool translucent;
        int icc_size;  // -1: none
    } cases[] = {
        {"tiff/rgb-3c-8b.tiff", 157, 151, false, -1},
        {"tiff/rgb-3c-16b.tiff", 157, 151, false, -1},
        {"tiff/minisblack-1c-8b.tiff", 157, 151, false, -1},
        {"tiff/minisblack-1c-16b.tiff", 157, 151, false, -1},
        {"tiff/palette-1c-8b.tiff", 157, 151, false, -1},
        {"tiff/minisblack-2c-8b-alpha.tiff", 64, 64, true, -1},
        {"tiff/strike.tif", 256, 200, true, -1},
        {"tiff/32bpp-None.tiff", 162, 20, true, -1},
        {"tiff/rgba-8b-unassoc-alpha.tiff", 16, 16, true, -1},
        {"tiff/rgba-16b-assoc-alpha.tiff", 16, 16, true, -1},
        {"tiff/32bpp-None-jpeg.tiff", 162, 20, false, -1},
        {"tiff/flower-rgb-planar-08.tif", 73, 43, false, -1},
        {"tiff/flower-separated-contig-08.tif", 73, 43, false, -1},
        {"tiff/ycbcr-cat.tif", 250, 325, false, -1},
        {"tiff/quad-tile.jpg.tiff", 512, 384, false, -1},
        {"tiff/webp_lossless_rgba_alpha_fully_opaque.tif", 20, 20, false, -1},
        {"tiff/multipage-3pages-gray8.tiff", 16, 16, false, -1},
        {"tiff/test_two_ifds.tif", 1, 1, false, -1},
        {"tiff/custom_dir_EXIF_GPS.tiff", 1, 1, false, -1},
        {"tiff/exiftool_ExifTool_icc_iptc.tif", 160, 120, false, 3144},
    };
    for (const auto& c : cases) {
        auto got = decode_expecting(c.file, c.width, c.height, c.translucent);
        if (!got) continue;
        // An icc_size of -1 means no profile is expected; any other value is the profile's length
        // in bytes.
        EXPECT_EQ(got->icc ? int(got->icc->size()) : -1, c.icc_size) << c.file;
        // read_exif never returns a block for a TIFF source.
        EXPECT_FALSE(read_exif(data(c.file), FileKind::Tiff).block) << c.file;
    }
    struct Pair {
        const char* a;
        const char* b;
        double tolerance;
    } pairs[] = {
        {"tiff/rgb-3c-8b.tiff", "tiff/rgb-3c-16b.tiff", 1.0},
        {"tiff/minisblack-1c-8b.tiff", "tiff/minisblack-1c-16b.tiff", 1.0},
    };
    // Each pair holds one picture at 8 and at 16 bits; their decodes may differ by less than 1 on
    // average.
    for (const auto& p : pairs) {
        auto a = decode_file(data(p.a));
        auto b = decode_file(data(p.b));
        ASSERT_TRUE(a && b) << p.a;
        EXPECT_LT(testing::mean_difference(a->image, b->image), p.tolerance) << p.a << " vs " << p.b;
    }
}

// A TIFF's orientation tag turns the picture, but no EXIF block is carried from it.
TEST(TiffDecoder, OrientationTagTurnsThePicture) {
    // A 3 × 2 RGB TIFF whose orientation tag is 6. read_exif reports the tag without a block, and
    // the decode comes out 2 × 3.
    testing::TempFile file(testing::rgb_tiff(3, 2, 6), ".tif");
    const ExifData exif = read_exif(file.path(), FileKind::Tiff);
    EXPECT_EQ(exif.orientation, 6);
    EXPECT_FALSE(exif.block);
    auto got = decode_image(file.path(), FileKind::Tiff, exif.orientation);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->image.width(), 2u);
    ASSERT_EQ(got->image.height(), 3u);
    // Rotated 90° clockwise: the stored bottom-left pixel (0, 1) is now the top-left one.
    EXPECT_EQ(got->image.row(0)[0], 0);
    EXPECT_EQ(got->image.row(0)[1], 1);
    EXPECT_EQ(got->image.row(2)[4 + 0], 2);
    EXPECT_EQ(got->image.row(2)[4 + 1], 0);
}

// 32-bit floating-point samples are clamped to 0..1 and scaled, whatever the layout.
TEST(TiffDecoder, FloatingPointSamples) {
    struct Case {
        const char* name;
        bool alpha, tiled, planar;
        int extra;  // EXTRASAMPLE_*
    } cases[] = {
        {"rgb strips", false, false, false, 0},
        {"rgb tiles", false, true, false, 0},
        {"rgb planar strips", false, false, true, 0},
        {"rgba unassociated strips", true, false, false, EXTRASAMPLE_UNASSALPHA},
        {"rgba unassociated tiles", true, true, false, EXTRASAMPLE_UNASSALPHA},
        {"rgba associated planar tiles", true, true, true, EXTRASAMPLE_ASSOCALPHA},
    };
    const int w = 40, h = 21;  // tiles of 16 leave partial tiles at both edges
    for (const auto& c : cases) {
        testing::TempFile file(testing::float_tiff(w, h, c.alpha, c.tiled, c.planar, c.extra), ".tif");
        auto got = decode_image(file.path(), FileKind::Tiff, 1);
        ASSERT_TRUE(got) << c.name << ": " << got.error().text;
        ASSERT_EQ(got->image.width(), std::uint32_t(w)) << c.name;
        ASSERT_EQ(got->image.height(), std::uint32_t(h)) << c.name;
        // Associated samples are stored premultiplied: 0.5 green at alpha 0.25 reads as 2.0.
        const int green = c.extra == EXTRASAMPLE_ASSOCALPHA ? 255 : 128;
        // Rows 0, 10 and the last are checked, and columns at both edges, at the first steps of
        // the ramp and inside.
        for (int y : {0, 10, h - 1})
            for (int x : {0, 1, 2, 17, w - 1}) {
                const std::uint8_t* p = got->image.row(std::uint32_t(y)) + x * 4;
                // Red runs from 0 at column 0 to 1 at column w − 1, except column 1, which is 1.0.
                // For example, x = 2 gives 2/39 × 255 ≈ 13.
                const double red = x == 0 ? 0.0 : x == 1 ? 1.0 : double(x) / (w - 1);
                int want_r = int(std::lround(red * 255)),
                    want_b = int(std::lround(double(y) / (h - 1) * 255));
                if (c.extra == EXTRASAMPLE_ASSOCALPHA) {
                    // Undone in 8 bits after scaling, as for every premultiplied TIFF.
                    const auto undo = [](int v) { return std::min(255, (v * 255 + 32) / 64); };
                    want_r = undo(std::min(255, want_r)), want_b = undo(want_b);
                }
                EXPECT_NEAR(p[0], want_r, 1) << c.name << " red at " << x << "," << y;
                EXPECT_NEAR(p[1], green, 1) << c.name << " green";
                EXPECT_NEAR(p[2], want_b, 1) << c.name << " blue at " << x << "," << y;
                // The alpha is 64 when the case has one; otherwise the pixel is opaque.
                EXPECT_EQ(p[3], c.alpha ? 64 : 255) << c.name;
            }
    }
}

// Grey, inverted grey, palette, RGB and CMYK at 8 and 16 bits, with every kind of extra sample,
// in every storage: the alpha is the extra sample that ExtraSamples calls alpha (an unspecified
// one is not), associated alpha is undone, unassociated alpha taken as it is.
TEST(TiffDecoder, ExtraSamplesInEveryLayout) {
    const int w = 37, h = 21;  // tiles of 16 leave partial tiles at both edges
    static int bits = 8;       // of the layout being written, for the sample functions
    struct Kind {
        const char* name;
        int photometric;
    } kinds[] = {{"grey", PHOTOMETRIC_MINISBLACK},
                 {"inverted grey", PHOTOMETRIC_MINISWHITE},
                 {"palette", PHOTOMETRIC_PALETTE},
                 {"rgb", PHOTOMETRIC_RGB},
                 {"cmyk", PHOTOMETRIC_SEPARATED}};
    struct Extra {
        const char* name;
        std::vector<std::uint16_t> samples;
        bool alpha, associated;  // the last extra sample is alpha
    } extras[] = {
        {"no extra", {}, false, false},
        {"associated", {EXTRASAMPLE_ASSOCALPHA}, true, true},
        {"unassociated", {EXTRASAMPLE_UNASSALPHA}, true, false},
        {"unspecified", {EXTRASAMPLE_UNSPECIFIED}, false, false},
        {"unspecified then associated", {EXTRASAMPLE_UNSPECIFIED, EXTRASAMPLE_ASSOCALPHA}, true, true}};
    // The largest sample at the current depth: 255 or 65535.
    const auto largest = [] { return bits == 8 ? 255u : 65535u; };
    // Straight colours, an alpha of 0 in column 0 and the largest in column 1, junk elsewhere.
    const auto colour = [](int x, int y, int s) -> std::uint32_t {
        return bits == 8 ? std::uint32_t(x * 13 + y * 29 + s * 71) % 256
                         : std::uint32_t(x * 3331 + y * 7919 + s * 20011) % 65536;
    };
    const auto alpha = [&](int x, int y) -> std::uint32_t {
        // Column 0 has alpha 0 and column 1 the largest, so both ends where undoing leaves colours
        // as stored are covered; the rest vary with x and y.
        if (x < 2) return x == 0 ? 0 : largest();
        return bits == 8 ? std::uint32_t(x * 37 + y * 101) % 256
                         : std::uint32_t(x * 2311 + y * 40009) % 65536;
    };
    const auto index = [](int x, int y) -> std::uint32_t {
        // At 16 bits the index is spread by 251 over all 65536 entries, and the remainder keeps it
        // below 2^bits.
        return std::uint32_t(x * 7 + y * 19) * (bits == 8 ? 1 : 251) % (1u << bits);
    };
    // Three maps of 2^bits entries, the red one first.
    const auto palette_of = [](int depth) {
        // For 16-bit palettes n is 65536, so the three maps together hold 196608 entries.
        const std::size_t n = std::size_t(1) << depth;
        std::vector<std::uint16_t> map(3 * n);
        for (std::size_t i = 0; i < n; ++i) {
            map[i] = std::uint16_t(i * 977 + 5);
            map[n + i] = std::uint16_t(65535 - i * 313);
            map[2 * n + i] = std::uint16_t(i * 7919);
        }
        return map;
    };
    int layouts = 0;
    for (const Kind& kind : kinds)
        for (const int depth : {8, 16})
            for (const Extra& extra : extras)
                for (int storage = 0; storage < 8; ++storage) {
                    bits = depth;
                    testing::TiffLayout layout{kind.photometric,   depth,
                                               extra.samples,      (storage & 1) != 0,
                                               (storage & 2) != 0, (storage & 4) != 0};
                    // The name lists the whole layout, so a failure says which of the 400 it was.
                    const std::string name =
                        std::string(kind.name) + " " + std::to_string(depth) + " bits, " + extra.name +
                        (layout.planar ? ", planar" : ", chunky") + (layout.tiled ? ", tiles" : ", strips") +
                        (layout.big_endian ? ", MM" : ", II");
                    const bool is_palette = kind.photometric == PHOTOMETRIC_PALETTE;
                    // Colour samples per pixel: 3 for RGB, 4 for CMYK, and 1 for grey and the
                    // palette index.
                    const int colours = kind.photometric == PHOTOMETRIC_RGB         ? 3
                                        : kind.photometric == PHOTOMETRIC_SEPARATED ? 4
                                                                                    : 1;
                    const bool associated = extra.associated, has_alpha = extra.alpha;
                    const auto stored = [&](int x, int y, int s) -> std::uint32_t {
                        // Samples after the colours are the extras. The last one is the alpha when
                        // the case has one; the others hold (x × 5 + y) mod 256, which the decoder
                        // must not take as alpha.
                        if (s >= colours)
                            return s == colours + int(extra.samples.size()) - 1 && has_alpha
                                       ? alpha(x, y)
                                       : std::uint32_t(x * 5 + y) % 256;
                        if (is_palette) return index(x, y);
                        const std::uint32_t c = colour(x, y, s);
                        // Associated colours are stored premultiplied and rounded: 8-bit colour
                        // 200 at alpha 128 is stored as (200 × 128 + 127) / 255 = 100.
                        return associated ? (c * alpha(x, y) + largest() / 2) / largest() : c;
                    };
                    const std::vector<std::uint16_t> palette = palette_of(depth);
                    testing::TempFile file(testing::layout_tiff(layout, w, h, stored, palette), ".tif");
                    auto got = decode_image(file.path(), FileKind::Tiff, 1);
                    ASSERT_TRUE(got) << name << ": " << got.error().text;
                    ASSERT_EQ(got->image.width(), std::uint32_t(w)) << name;
                    int wrong = 0;
                    std::string first;
                    for (int y = 0; y < h; ++y)
                        for (int x = 0; x < w; ++x) {
                            const double max = largest();
                            // The expected alpha is the generated one as a fraction, or 1 when
                            // there is none.
                            const double a = has_alpha ? alpha(x, y) / max : 1.0;
                            // The true colour, 0..1.
                            double want[3];
                            // c gives a generated colour sample as a fraction of the largest.
                            const auto c = [&](int s) { return colour(x, y, s) / max; };
                            switch (kind.photometric) {
                                // Grey is one sample copied to all three colours; inverted grey
                                // counts down from white.
                                case PHOTOMETRIC_MINISBLACK: want[0] = want[1] = want[2] = c(0); break;
                                case PHOTOMETRIC_MINISWHITE: want[0] = want[1] = want[2] = 1 - c(0); break;
                                case PHOTOMETRIC_PALETTE:
                                    // The map's colour is the pixel's, premultiplied with associated alpha.
                                    for (int i = 0; i < 3; ++i)
                                        want[i] = palette[(std::size_t(i) << depth) + index(x, y)] / 65535.0;
                                    // Palette entries are the pixel's colour premultiplied, so the
                                    // expected straight colour divides by the alpha and is held to
                                    // 1.
                                    if (associated && a > 0)
                                        for (double& v : want) v = std::min(1.0, v / a);
                                    break;
                                case PHOTOMETRIC_RGB:
                                    for (int i = 0; i < 3; ++i) want[i] = c(i);
                                    break;
                                default:
                                    // CMYK becomes RGB as (1 − c)(1 − k) for each of c, m and y.
                                    for (int i = 0; i < 3; ++i) want[i] = (1 - c(i)) * (1 - c(3));
                            }
                            // Premultiplied samples keep only so much of a faint pixel's colour.
                            double slack = 1.0;
                            // Dividing by a small alpha magnifies the rounding of stored samples:
                            // half a step over a × max plus half a step, in 8-bit units, with the
                            // added part doubled for four colours. At 8 bits and a = 0.5 that is
                            // 255 × (0.5/127.5 + 0.5/255) = 1.5, so the slack is 2.5.
                            if (associated && !is_palette && a > 0)
                                slack += 255 * (0.5 / (a * max) + 0.5 / max) * (colours == 4 ? 2 : 1);
                            const std::uint8_t* p = got->image.row(std::uint32_t(y)) + x * 4;
                            // The alpha must be within 0.5 of the expected 8-bit value, or within
                            // 1.5 at 16 bits.
                            bool ok = std::abs(p[3] - a * 255) <= 0.5 + (depth == 16);
                            // Colour is not checked where alpha is 0, since such a pixel shows
                            // none.
                            if (a > 0)
                                for (int i = 0; i < 3; ++i)
                                    ok = ok && std::abs(p[i] - want[i] * 255) <= slack;
                            // Only the first wrong pixel is described; the rest are counted.
                            if (!ok && wrong++ == 0)
                                first = "(" + std::to_string(x) + ", " + std::to_string(y) + ") is " +
                                        std::to_string(p[0]) + " " + std::to_string(p[1]) + " " +
                                        std::to_string(p[2]) + " " + std::to_string(p[3]) + ", not " +
                                        std::to_string(want[0] * 255) + " " + std::to_string(want[1] * 255) +
                                        " " + std::to_string(want[2] * 255) + " " + std::to_string(a * 255);
                        }
                    EXPECT_EQ(wrong, 0) << name << ": first " << first;
                    ++layouts;
                }
    // 5 kinds × 2 depths × 5 extras × 8 storages = 400 layouts, so none was skipped.
    EXPECT_EQ(layouts, 400);
}

// Associated alpha is undone in integers, each colour c of alpha a becoming the smaller of 255
// and (c × 255 + a / 2) / a; alpha 0 and 255 leave the colours as stored.
TEST(TiffDecoder, AssociatedAlphaRounding) {
    // Worked by the rule: (64 × 255 + 64) / 128 = 128 and (1 × 255 + 1) / 3 = 85. 200 at alpha 100
    // gives 510, held to 255, and 10 gives (2550 + 50) / 100 = 26. 2 at alpha 2 gives (510 + 1) /
    // 2 = 255, and alpha 0 and 255 leave 5, 5, 5 and 7, 8, 9.
    static const std::uint8_t pixels[][4] = {{64, 32, 0, 128}, {1, 1, 1, 3},   {200, 10, 0, 100},
                                             {5, 5, 5, 0},     {7, 8, 9, 255}, {1, 0, 2, 2}};
    static const std::uint8_t want[][4] = {{128, 64, 0, 128}, {85, 85, 85, 3}, {255, 26, 0, 100},
                                           {5, 5, 5, 0},      {7, 8, 9, 255},  {128, 0, 255, 2}};
    const int n = int(std::size(pixels));
    testing::TiffLayout layout{PHOTOMETRIC_RGB, 8, {EXTRASAMPLE_ASSOCALPHA}};
    // One row of n pixels, each sample read from pixels by column and sample index.
    testing::TempFile file(
        testing::layout_tiff(layout, n, 1, [](int x, int, int s) -> std::uint32_t { return pixels[x][s]; }),
        ".tif");
    auto got = decode_image(file.path(), FileKind::Tiff, 1);
    ASSERT_TRUE(got) << got.error().text;
    for (int x = 0; x < n; ++x)
        for (int c = 0; c < 4; ++c) EXPECT_EQ(got->image.row(0)[x * 4 + c], want[x][c]) << x << " " << c;
}

// A picture of fewer than 8 bits, or one that libtiff's conversion reads, written by libtiff in
// |tile|-square uncompressed tiles (0: strips of 5 rows); |padding| bytes follow each tile and are
// counted in its byte count, as some writers do.
struct SmallTiff {
    int photometric, bits, tile, padding;
};

std::vector<std::uint8_t> small_tiff(const SmallTiff& s, int width, int height) {
    // The process id in the name keeps test processes that run at once from writing the same file.
    const auto path = fs::temp_directory_path() / ("pixmill-small-" + std::to_string(::getpid()) + ".tif");
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    // CIE L*a*b* has three samples a pixel; grey and palette have one.
    const int spp = s.photometric == PHOTOMETRIC_CIELAB ? 3 : 1;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, std::uint32_t(width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, std::uint32_t(height));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, s.bits);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, s.photometric);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    if (s.photometric == PHOTOMETRIC_PALETTE) {
        const std::size_t n = std::size_t(1) << s.bits;
        std::vector<std::uint16_t> map(3 * n);
        // 8-bit colours widened, as writers store them (libtiff's conversion narrows by
        // dropping the low byte, ours by rounding).
        for (std::size_t i = 0; i < map.size(); ++i) map[i] = std::uint16_t(i * 97 % 256 * 257);
        TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data() + n, map.data() + 2 * n);
    }
    // Samples packed from the most significant bit, rows whole bytes.
    const auto value = [&](int x, int y, int c) { return (x * 5 + y * 3 + c * 11) & ((1 << s.bits) - 1); };
    const auto put = [&](std::uint8_t* row, int x, int c, int v) {
        // The bit offset of the sample in its row; the shift puts its most significant bit first.
        // A 2-bit sample at bit 2 shifts by 8 − 2 − 2 = 4, into bits 5 and 4 of byte 0.
        const int bit = (x * spp + c) * s.bits;
        row[bit / 8] |= std::uint8_t(v << (8 - s.bits - bit % 8));
    };
    if (s.tile) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, s.tile);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, s.tile);
        const std::size_t row_bytes = std::size_t(TIFFTileRowSize(tif));
        for (int ty = 0; ty < height; ty += s.tile)
            for (int tx = 0; tx < width; tx += s.tile) {
                // The whole buffer starts as 0x5a, then all but the last padding bytes are zeroed,
                // so the padding holds nonzero bytes that must not be read as pixels.
                std::vector<std::uint8_t> data(std::size_t(TIFFTileSize(tif)) + std::size_t(s.padding), 0x5a);
                std::fill(data.begin(), data.end() - s.padding, std::uint8_t(0));
                // Edge tiles get only the pixels inside the picture; with 37 columns and tiles of
                // 16, the third tile of a row holds 5 columns.
                for (int y = ty; y < std::min(height, ty + s.tile); ++y)
                    for (int x = tx; x < std::min(width, tx + s.tile); ++x)
                        for (int c = 0; c < spp; ++c)
                            put(data.data() + (y - ty) * row_bytes, x - tx, c, value(x, y, c));
                // Written raw, so the tile's byte count includes the padding and exceeds
                // TIFFTileSize.
                TIFFWriteRawTile(tif, TIFFComputeTile(tif, std::uint32_t(tx), std::uint32_t(ty), 0, 0),
                                 data.data(), tmsize_t(data.size()));
            }
    } else {
        // Strips of 5 rows: 21 rows make five strips, the last of them one row.
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 5);
        std::vector<std::uint8_t> row(std::size_t(TIFFScanlineSize(tif)));
        for (int y = 0; y < height; ++y) {
            std::fill(row.begin(), row.end(), std::uint8_t(0));
            for (int x = 0; x < width; ++x)
                for (int c = 0; c < spp; ++c) put(row.data(), x, c, value(x, y, c));
            TIFFWriteScanline(tif, row.data(), std::uint32_t(y), 0);
        }
    }
    // TIFFClose finishes the file; only then are the bytes read back and the file removed.
    TIFFClose(tif);
    auto bytes = testing::read_bytes(path);
    fs::remove(path);
    return bytes;
}

// libtiff's own RGBA conversion of |bytes|, from a memory-mapped file.
std::optional<Image> libtiff_rgba(const std::vector<std::uint8_t>& bytes) {
    testing::TempFile file(bytes, ".tif");
    TIFF* tif = TIFFOpen(file.path().c_str(), "r");
    if (!tif) return std::nullopt;
    std::uint32_t w = 0, h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    Image image(w, h);
    // libtiff packs each pixel as a uint32 with red in the low byte and alpha in the high one, so
    // on a little-endian machine the bytes land in RGBA order. The last argument 1 stops at the
    // first error.
    const int ok = TIFFReadRGBAImageOriented(tif, w, h, reinterpret_cast<std::uint32_t*>(image.data()),
                                             ORIENTATION_TOPLEFT, 1);
    TIFFClose(tif);
    // A failed conversion gives no reference, and the calling test asserts on that.
    if (!ok) return std::nullopt;
    return image;
}

// Grey and palette pictures of 1, 2 and 4 bits and CIE L*a*b*, in strips and in uncompressed tiles
// (which libtiff's conversion refused when it read the file through our stream), the sub-byte ones
// also with byte counts beyond the tiles' data, decode as libtiff's conversion of the mapped file.
TEST(TiffDecoder, SubBytePicturesAndUncompressedTiles) {
    const int w = 37, h = 21;
    for (const int photometric :
         {PHOTOMETRIC_MINISBLACK, PHOTOMETRIC_MINISWHITE, PHOTOMETRIC_PALETTE, PHOTOMETRIC_CIELAB})
        for (const int bits : {1, 2, 4, 8}) {
            // CIE L*a*b* runs only at 8 bits, and grey and palette only at 1, 2 and 4.
            if ((photometric == PHOTOMETRIC_CIELAB) != (bits == 8)) continue;
            // The reference is libtiff's conversion of the plain strip file; every layout below,
            // strips included, must match it byte for byte.
            const auto reference = libtiff_rgba(small_tiff({photometric, bits, 0, 0}, w, h));
            ASSERT_TRUE(reference) << photometric << " " << bits;
            // Strips, 16- and 32-pixel tiles, and 16-pixel tiles with 24 padding bytes each; 37 ×
            // 21 leaves partial tiles at the right and bottom edges of both tile sizes.
            for (const SmallTiff layout :
                 {SmallTiff{photometric, bits, 0, 0}, SmallTiff{photometric, bits, 16, 0},
                  SmallTiff{photometric, bits, 32, 0}, SmallTiff{photometric, bits, 16, 24}}) {
                // libtiff's conversion, mapped or not, takes no uncompressed tile of a wrong size.
                if (photometric == PHOTOMETRIC_CIELAB && layout.padding) continue;
                const std::string name = std::to_string(photometric) + "/" + std::to_string(bits) + " tile " +
                                         std::to_string(layout.tile) + " +" + std::to_string(layout.padding);
                testing::TempFile file(small_tiff(layout, w, h), ".tif");
                auto got = decode_image(file.path(), FileKind::Tiff, 1);
                ASSERT_TRUE(got) << name << ": " << got.error().text;
                EXPECT_EQ(testing::max_difference(got->image, *reference), 0) << name;
            }
        }
}

// --- AVIF and HEIF through decode_image --------------------------------------------------------

// The container's rotation is applied once; an EXIF orientation inside the file is not applied again.
TEST(DecodeImage, HeifTurnsByItsContainerOnly) {
    struct Case {
        const char* file;
        int exif_orientation;
        std::uint32_t width, height;
    } cases[] = {
        {"heif/iPhone13ProMax_irot270_exif6.HEIC", 6, 3024, 4032},
        {"heif/HMD_Nokia_8.3_5G_irot270_exif1.heif", 1, 3456, 4608},
        {"avif/Ronda_rotate90.avif", 1, 1080, 1920},
    };
    // The expected sizes reflect only the container's rotation, even for the file whose EXIF
    // orientation is 6.
    for (const auto& c : cases) {
        const auto path = data(c.file);
        // The kind comes from recognition, so each file takes the path its own header selects.
        const FileKind kind = kind_of(path);
        const ExifData exif = read_exif(path, kind);
        EXPECT_EQ(exif.orientation, c.exif_orientation) << c.file;
        EXPECT_TRUE(exif.block) << c.file;
        // These kinds have no header probe, so probe_dimensions gives none.
        EXPECT_FALSE(probe_dimensions(path, kind)) << c.file;
        auto got = decode_image(path, kind, exif.orientation);
        ASSERT_TRUE(got) << c.file;
        EXPECT_EQ(got->image.width(), c.width) << c.file;
        EXPECT_EQ(got->image.height(), c.height) << c.file;
    }
}

TEST(DecodeImage, AvifWithAlphaMatchesItsSource) {
    auto avif = decode_file(data("avif/plum-blossom-small.profile0.8bpc.yuv420.alpha-full.avif"));
    auto png = decode_file(data("avif/plum-blossom-small.png"));
    ASSERT_TRUE(avif && png);
    // A mean difference below 6 against the PNG is allowed, not exact equality.
    EXPECT_LT(testing::mean_difference(avif->image, png->image), 6.0);
}

// --- damaged files -----------------------------------------------------------------------------

TEST(DecodeImage, DamagedFilesFailAsDecode) {
    // Four files must give these exact texts; the other damaged files need only a nonempty Decode
    // text.
    std::map<std::string, std::string> texts = {
        {"jpeg_DSCN0010_cut_mid_scan.jpg", "Premature end of JPEG file"},
        {"jpeg_DSCN0010_no_eoi.jpg", "Premature end of JPEG file"},
        {"avif_fox_8bpc_cut_mid_mdat.avif", "OSのデコーダーで読めませんでした"},
        {"heic_with_alpha_cut_half.heic", "OSのデコーダーで読めませんでした"},
    };
    int seen = 0;
    for (const auto& entry : fs::directory_iterator(data("damaged"))) {
        const auto& path = entry.path();
        if (path.extension() == ".md") continue;
        ++seen;
        auto head = testing::read_bytes(path, kRecogniseBytes);
        auto kind = recognise_file_kind(head);
        if (!kind) continue;  // refused as unsupported before decoding
        const ExifData exif = read_exif(path, *kind);
        auto got = decode_image(path, *kind, exif.orientation);
        // Every damaged file that recognition accepts must fail to decode.
        ASSERT_FALSE(got) << path;
        EXPECT_EQ(got.error().kind, ConvertError::Kind::Decode) << path;
        EXPECT_FALSE(got.error().text.empty()) << path;
        const auto name = path.filename().string();
        if (texts.count(name)) {
            EXPECT_EQ(got.error().text, texts[name]) << name;
        }
        (void)probe_dimensions(path, *kind);
        (void)is_animated(*kind, path, head);
    }
    // seen counts every file except the .md notes, including those recognition refuses, so 21 is
    // the folder's size less those notes.
    EXPECT_EQ(seen, 21);
}

TEST(DecodeImage, MissingFileIsIo) {
    // A missing file fails at open, as an Io error carrying ENOENT.
    auto got = decode_image(data("no-such.jpg"), FileKind::Jpeg, 1);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), ConvertError::io(ENOENT));
    EXPECT_FALSE(probe_dimensions(data("no-such.jpg"), FileKind::Jpeg));
    // read_exif never fails: a missing file gives orientation 1 and no block.
    const ExifData exif = read_exif(data("no-such.jpg"), FileKind::Jpeg);
    EXPECT_EQ(exif.orientation, 1);
    EXPECT_FALSE(exif.block);
}

// --- animation ---------------------------------------------------------------------------------

// A kind that tests its frames would otherwise call a decoder that offers no such test.
TEST(IsAnimated, KindsThatReadFramesHaveTheirDecodersTest) {
    for (FileKind kind : kFileKinds) {
        const FormatFacts facts = format_facts(kind);
        // A kind's decoder offers is_animated exactly when the kind's animation test is Frames,
        // checked in both directions.
        const bool offered = facts.decoder && decoders::decoder_entry(*facts.decoder).is_animated;
        EXPECT_EQ(offered, facts.animation == AnimationTest::Frames) << int(kind);
    }
}

TEST(IsAnimated, ConformanceFiles) {
    struct Case {
        const char* file;
        bool animated;
    } cases[] = {
        {"png-apng/fcTL-dispose-in-region-none.png", true},
        {"png-apng/fcTL-dispose-in-region-background.png", true},
        {"png-apng/fcTL-dispose-in-region-previous.png", true},
        {"png-apng/fcTL-blend-source-transparent.png", true},
        {"png-pngsuite/basn6a08.png", false},
        {"png-metadata/paris_icc_exif_xmp_at_end.png", false},
        {"webp/animated_random_lossless_3frames.webp", true},
        {"webp/animated_random_lossy_4frames.webp", true},
        {"webp/lossy_alpha1.webp", false},
        {"webp/test.webp", false},
        {"gif/static_nontransparent.gif", false},
        {"gif/static_transparent.gif", false},
        {"gif/exiftool_GIF_xmp_icc.gif", false},
        {"gif/animated_noloop.gif", true},
        {"gif/animated_transparent_loop_frames_out_of_bounds.gif", true},
        {"gif/linku_star_animated.gif", true},
        {"avif/colors-animated-8bpc.avif", true},
        {"avif/colors-animated-8bpc-alpha-exif-xmp.avif", true},
        {"avif/star-8bpc.avifs", true},
        {"avif/star-8bpc-with-alpha.avifs", true},
        {"avif/fox.profile0.8bpc.yuv420.avif", false},
        {"heif/samplefilehub.heif", false},
        {"heif/iPhone11ProMax_IMG_5195.HEIC", false},
        {"jpeg-exif-orientation/Landscape_1.jpg", false},
        {"tiff/multipage-3pages-gray8.tiff", false},
        {"bmp-bmpsuite/g/rgb24.bmp", false},
        {"damaged/gif_static_cut_mid.gif", false},
        {"damaged/gif_animated_loop_cut_mid.gif", false},
        {"damaged/webp_animated_cut_mid_frames.webp", true},
    };
    for (const auto& c : cases) {
        const auto path = data(c.file);
        auto head = testing::read_bytes(path, kRecogniseBytes);
        auto kind = recognise_file_kind(head);
        ASSERT_TRUE(kind) << c.file;
        // head is the same prefix that recognition read, as is_animated expects.
        auto got = is_animated(*kind, path, head);
        ASSERT_TRUE(got) << c.file << ": " << format_convert_error(got.error());
        EXPECT_EQ(*got, c.animated) << c.file;
    }
    // Every animated GIF of the suite has a second frame.
    for (const auto& path : files_in("gif", ".gif")) {
        if (!path.filename().string().starts_with("animated")) continue;
        auto head = testing::read_bytes(path, kRecogniseBytes);
        EXPECT_EQ(is_animated(FileKind::Gif, path, head).value(), true) << path;
    }
}

TEST(IsAnimated, DecoderRejectionsAndOpenErrors) {
    struct Case {
        const char* file;
        FileKind kind;
        ConvertError::Kind want;
    } cases[] = {
        {"damaged/png_signature_only.png", FileKind::Png, ConvertError::Kind::Decode},
        {"damaged/webp_riff_header_only.webp", FileKind::WebP, ConvertError::Kind::Decode},
        {"png-pngsuite/xhdn0g08.png", FileKind::Png, ConvertError::Kind::Decode},
        {"no-such.gif", FileKind::Gif, ConvertError::Kind::Io},
    };
    // Each case must fail with the listed kind: a decoder rejection is Decode, and a missing file
    // is Io.
    for (const auto& c : cases) {
        const auto path = data(c.file);
        auto head = testing::read_bytes(path, kRecogniseBytes);
        auto got = is_animated(c.kind, path, head);
        ASSERT_FALSE(got) << c.file;
        EXPECT_EQ(got.error().kind, c.want) << c.file;
    }
    // AVIF and HEIF are judged by the major brand alone, without opening the file.
    const std::string msf1(
        "\0\0\0\x18"
        "ftypmsf1\0\0\0\0heic",
        20);
    // The 20 bytes are the start of an ftyp box with major brand msf1, and the path does not
    // exist, so a true answer shows that only the head was read.
    auto got = is_animated(FileKind::Heif, data("no-such.heic"),
                           ByteSpan(reinterpret_cast<const std::uint8_t*>(msf1.data()), msf1.size()));
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got);
}

TEST(MapImageError, Table) {
    struct Case {
        ImageError in;
        ConvertError want;
    } cases[] = {
        {ImageError::limits(), ConvertError::decode(kTooBig)},
        {ImageError::io(EIO), ConvertError::io(EIO)},
        {ImageError::format("bad Huffman table"), ConvertError::decode("bad Huffman table")},
    };
    // Limits turns into the fixed limit text, Io keeps its errno, and Format keeps its text.
    for (const auto& c : cases) EXPECT_EQ(map_image_error(c.in), c.want) << c.in.text;
}

}  // namespace
}  // namespace pixmill
