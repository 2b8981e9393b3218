#include "core/src/os_decoder/os_decoder.h"
#include "core/src/testing/bytes_test_support.h"
#include "core/src/testing/peak_memory_test_support.h"

#include <avif/avif.h>
#include <gtest/gtest.h>
#include <lcms2.h>
#include <libheif/heif.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/src/container/isobmff.h"
#include "core/src/os_decoder/cicp_profile.h"

namespace pixmill {
namespace {

const std::filesystem::path kData = PIXMILL_TESTDATA_DIR;

struct Expect {
    const char* file;
    std::uint32_t width, height;
    bool translucent;  // some pixel has alpha below 255
    int icc_size;      // -1: no profile
};

// The size of the profile built for sRGB code points (BT.709 primaries, sRGB transfer).
constexpr int kBuiltSrgb = 604;

TEST(DecodeWithOs, ConformanceFilesUpright) {
    const Expect cases[] = {
        {"avif/fox.profile0.8bpc.yuv420.avif", 1204, 800, false, kBuiltSrgb},
        {"avif/fox.profile0.10bpc.yuv420.avif", 1204, 800, false, kBuiltSrgb},
        {"avif/fox.profile0.8bpc.yuv420.monochrome.avif", 1204, 800, false, kBuiltSrgb},
        {"avif/Ronda_rotate90.avif", 1080, 1920, false, -1},
        {"avif/kimono.rotate90.avif", 722, 1024, false, kBuiltSrgb},
        {"avif/kimono.mirror-horizontal.avif", 722, 1024, false, -1},
        {"avif/kimono.crop.avif", 385, 330, false, kBuiltSrgb},
        {"avif/abc_color_irot_alpha_irot.avif", 256, 512, true, kBuiltSrgb},
        {"avif/plum-blossom-small.profile0.8bpc.yuv420.alpha-full.avif", 128, 128, true, -1},
        {"avif/plum-blossom-small.profile0.10bpc.yuv420.alpha-full.avif", 128, 128, true, -1},
        {"avif/bbb_alpha_inverted.avif", 3840, 2160, true, -1},
        {"avif/Irvine_CA.avif", 480, 640, false, -1},
        {"avif/sofa_grid1x5_420.avif", 1024, 770, false, kBuiltSrgb},
        {"avif/white_1x1.avif", 1, 1, false, kBuiltSrgb},
        {"avif/clap_irot_imir_non_essential.avif", 10, 8, false, -1},
        {"avif/red-at-12-oclock-with-color-profile-lossy.avif", 800, 800, false, 474},
        {"avif/paris_icc_exif_xmp.avif", 403, 302, false, 596},
        {"heif/iPhone11ProMax_IMG_5195.HEIC", 2566, 3313, false, 548},
        {"heif/iPhone13ProMax_irot270_exif6.HEIC", 3024, 4032, false, 548},
        {"heif/HMD_Nokia_8.3_5G_irot270_exif1.heif", 3456, 4608, false, -1},
        {"heif/samplefilehub.heif", 640, 426, false, -1},
        {"heif/with-alpha-512x512.heic", 512, 512, true, 672},
        {"heif/rainbow-451x461.heic", 451, 461, false, 672},
    };
    for (const auto& c : cases) {
        auto got = decode_with_os(kData / c.file);
        ASSERT_TRUE(got) << c.file << ": " << format_convert_error(got.error());
        EXPECT_EQ(got->image.width(), c.width) << c.file;
        EXPECT_EQ(got->image.height(), c.height) << c.file;
        bool translucent = false;
        const auto* p = got->image.data();
        for (std::size_t i = 0; i < got->image.byte_size(); i += 4) translucent |= p[i + 3] != 255;
        EXPECT_EQ(translucent, c.translucent) << c.file;
        EXPECT_EQ(got->icc ? int(got->icc->size()) : -1, c.icc_size) << c.file;
        // The boxes alone tell the same size, for a reservation of memory before decoding.
        auto probed = probe_with_os(kData / c.file);
        ASSERT_TRUE(probed) << c.file;
        EXPECT_EQ(probed->width, c.width) << c.file;
        EXPECT_EQ(probed->height, c.height) << c.file;
        EXPECT_GE(probed->decodedPixels, std::uint64_t(c.width) * c.height) << c.file;
    }
}

int max_abs_difference(const Image& a, const Image& b) {
    int worst = 0;
    for (std::size_t i = 0; i < a.byte_size(); ++i)
        worst = std::max(worst, std::abs(int(a.data()[i]) - int(b.data()[i])));
    return worst;
}

double mean_abs_difference(const Image& a, const Image& b) {
    double sum = 0;
    for (std::size_t i = 0; i < a.byte_size(); ++i) sum += std::abs(int(a.data()[i]) - int(b.data()[i]));
    return sum / double(a.byte_size());
}

// The mirrored file shows the same upright picture as the rotated one.
TEST(DecodeWithOs, MirrorAndRotationGiveTheSamePicture) {
    auto rotated = decode_with_os(kData / "avif/kimono.rotate90.avif");
    auto mirrored = decode_with_os(kData / "avif/kimono.mirror-horizontal.avif");
    ASSERT_TRUE(rotated && mirrored);
    ASSERT_EQ(rotated->image.width(), mirrored->image.width());
    ASSERT_EQ(rotated->image.height(), mirrored->image.height());
    EXPECT_LT(mean_abs_difference(rotated->image, mirrored->image), 3.0);
}

TEST(DecodeWithOs, FailuresAreTheDecoderMessage) {
    const char* cases[] = {
        "damaged/avif_fox_8bpc_cut_mid_mdat.avif",
        "damaged/heic_with_alpha_cut_half.heic",
        "png-pngsuite/basn2c08.png",
        "avif/README.md",
    };
    for (const char* file : cases) {
        auto got = decode_with_os(kData / file);
        ASSERT_FALSE(got) << file;
        EXPECT_EQ(got.error(), ConvertError::decode("OSのデコーダーで読めませんでした")) << file;
    }
    auto empty = decode_with_os_bytes({});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), ConvertError::decode("OSのデコーダーで読めませんでした"));
}

TEST(DecodeWithOs, MissingFileIsIo) {
    auto got = decode_with_os(kData / "avif/no-such-file.avif");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ConvertError::Kind::Io);
    EXPECT_EQ(got.error().os_error, ENOENT);
}

TEST(UndoPremultipliedAlpha, Table) {
    struct Case {
        std::uint8_t in[4], want[4];
    } cases[] = {
        {{64, 32, 0, 128}, {128, 64, 0, 128}},
        {{10, 20, 30, 0}, {10, 20, 30, 0}},  // alpha 0 keeps its bytes
        {{10, 20, 30, 255}, {10, 20, 30, 255}},
        {{200, 1, 0, 100}, {255, 3, 0, 100}},  // clamped to 255; (1*255+50)/100 = 3
        {{1, 1, 1, 1}, {255, 255, 255, 1}},
    };
    for (const auto& c : cases) {
        std::uint8_t px[4];
        std::copy(c.in, c.in + 4, px);
        undo_premultiplied_alpha({px, 1, 1, 4});
        EXPECT_EQ(std::vector<int>(px, px + 4), std::vector<int>(c.want, c.want + 4)) << int(c.in[0]);
    }
}

// --- pictures made here ------------------------------------------------------------------------

struct Rgb {
    std::uint8_t r, g, b;
};

// Four flat quadrants: red top left, green top right, blue bottom left, white bottom right.
constexpr Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255};
constexpr std::uint32_t kW = 32, kH = 16;

struct AvifOptions {
    int depth = 8;
    int irot = -1;  // -1: none
    int imir = -1;
    bool clap = false;
    bool alpha = false;               // alpha 128 everywhere
    int primaries = 2, transfer = 2;  // unspecified
};

// |image| encoded losslessly and quickly, then destroyed.
Bytes lossless_avif(avifImage* image) {
    avifEncoder* encoder = avifEncoderCreate();
    encoder->speed = 10;
    encoder->minQuantizer = encoder->maxQuantizer = 0;
    avifRWData out = AVIF_DATA_EMPTY;
    EXPECT_EQ(avifEncoderWrite(encoder, image, &out), AVIF_RESULT_OK);
    Bytes bytes(out.data, out.data + out.size);
    avifRWDataFree(&out);
    avifEncoderDestroy(encoder);
    avifImageDestroy(image);
    return bytes;
}

Bytes quadrant_avif(const AvifOptions& o) {
    avifImage* image = avifImageCreate(kW, kH, std::uint32_t(o.depth), AVIF_PIXEL_FORMAT_YUV444);
    image->colorPrimaries = avifColorPrimaries(o.primaries);
    image->transferCharacteristics = avifTransferCharacteristics(o.transfer);
    image->matrixCoefficients = AVIF_MATRIX_COEFFICIENTS_BT601;
    image->yuvRange = AVIF_RANGE_FULL;
    std::vector<std::uint8_t> pixels(kW * kH * 4);
    for (std::uint32_t y = 0; y < kH; ++y)
        for (std::uint32_t x = 0; x < kW; ++x) {
            const Rgb c = y < kH / 2 ? (x < kW / 2 ? kRed : kGreen) : (x < kW / 2 ? kBlue : kWhite);
            std::uint8_t* p = &pixels[(y * kW + x) * 4];
            p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = o.alpha ? 128 : 255;
        }
    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, image);
    rgb.format = AVIF_RGB_FORMAT_RGBA;
    rgb.depth = 8;
    rgb.pixels = pixels.data();
    rgb.rowBytes = kW * 4;
    EXPECT_EQ(avifImageRGBToYUV(image, &rgb), AVIF_RESULT_OK);
    if (o.irot >= 0) {
        image->transformFlags |= AVIF_TRANSFORM_IROT;
        image->irot.angle = std::uint8_t(o.irot);
    }
    if (o.imir >= 0) {
        image->transformFlags |= AVIF_TRANSFORM_IMIR;
        image->imir.mode = std::uint8_t(o.imir);
    }
    if (o.clap) {
        // 20 x 10 around a centre moved 3 right and 2 up: columns 9..28, rows 1..10.
        image->transformFlags |= AVIF_TRANSFORM_CLAP;
        image->clap = {20, 1, 10, 1, 3, 1, std::uint32_t(-2), 1};
    }
    return lossless_avif(image);
}

// libheif's own transformations, which it performs for 8-bit pictures only.
Image libheif_upright(const Bytes& bytes) {
    heif_context* ctx = heif_context_alloc();
    EXPECT_EQ(heif_context_read_from_memory_without_copy(ctx, bytes.data(), bytes.size(), nullptr).code,
              heif_error_Ok);
    heif_image_handle* handle = nullptr;
    heif_context_get_primary_image_handle(ctx, &handle);
    heif_image* img = nullptr;
    EXPECT_EQ(
        heif_decode_image(handle, &img, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr).code,
        heif_error_Ok);
    const int w = heif_image_get_width(img, heif_channel_interleaved);
    const int h = heif_image_get_height(img, heif_channel_interleaved);
    int stride = 0;
    const std::uint8_t* plane = heif_image_get_plane_readonly(img, heif_channel_interleaved, &stride);
    Image out{std::uint32_t(w), std::uint32_t(h)};
    for (int y = 0; y < h; ++y) std::memcpy(out.row(std::uint32_t(y)), plane + y * stride, out.stride());
    heif_image_release(img);
    heif_image_handle_release(handle);
    heif_context_free(ctx);
    return out;
}

Rgb pixel(const Image& image, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = image.row(y) + x * 4;
    return {p[0], p[1], p[2]};
}

bool near(Rgb a, Rgb b) {
    return std::abs(a.r - b.r) <= 8 && std::abs(a.g - b.g) <= 8 && std::abs(a.b - b.b) <= 8;
}

// The quadrant colours at the four corners: top left, top right, bottom left, bottom right.
std::vector<Rgb> corners(const Image& image) {
    const std::uint32_t r = image.width() - 1, b = image.height() - 1;
    return {pixel(image, 0, 0), pixel(image, r, 0), pixel(image, 0, b), pixel(image, r, b)};
}

// Swaps the last two property associations of the primary item (item 1, one-byte indices), so
// the file lists its rotation and mirror the other way round.
Bytes swap_last_associations(Bytes bytes) {
    for (std::size_t i = 4; i + 12 < bytes.size(); ++i) {
        if (std::memcmp(&bytes[i], "ipma", 4) != 0) continue;
        const std::size_t entry = i + 4 + 4 + 4;
        EXPECT_EQ(bytes[i + 7] & 1, 0);  // one-byte indices
        EXPECT_EQ(bytes[entry + 1], 1);  // item 1
        const std::size_t count = bytes[entry + 2];
        std::swap(bytes[entry + 3 + count - 2], bytes[entry + 3 + count - 1]);
        return bytes;
    }
    ADD_FAILURE() << "no ipma";
    return bytes;
}

// --- orientation at every depth ------------------------------------------------------------------

// Every rotation and mirror, with and without a crop or alpha, at 8, 10 and 12 bits: the same
// upright picture that libheif itself gives for 8 bits.
TEST(DecodeWithOs, EveryOrientationAtEveryDepthIsUpright) {
    for (int irot : {-1, 1, 2, 3})
        for (int imir = -1; imir <= 1; ++imir)
            for (int variant = 0; variant < 3; ++variant) {
                // Crops and alpha with a few orientations suffice.
                if (variant == 1 && irot != 1 && imir != 1) continue;
                if (variant == 2 && irot != 3 && imir != 0) continue;
                AvifOptions o;
                const bool clap = variant == 1;
                o.irot = irot, o.imir = imir, o.clap = clap, o.alpha = variant == 2;
                const Image want = libheif_upright(quadrant_avif(o));
                for (int depth : {8, 10, 12}) {
                    o.depth = depth;
                    const std::string name = "irot " + std::to_string(irot) + " imir " +
                                             std::to_string(imir) + (clap ? " clap" : "") +
                                             (o.alpha ? " alpha" : "") + " depth " + std::to_string(depth);
                    auto got = decode_with_os_bytes(quadrant_avif(o));
                    ASSERT_TRUE(got) << name;
                    ASSERT_EQ(got->image.width(), want.width()) << name;
                    ASSERT_EQ(got->image.height(), want.height()) << name;
                    const auto a = corners(got->image), b = corners(want);
                    for (int k = 0; k < 4; ++k)
                        EXPECT_TRUE(near(a[std::size_t(k)], b[std::size_t(k)])) << name << " corner " << k;
                    if (depth == 8) {
                        EXPECT_EQ(max_abs_difference(got->image, want), 0) << name;
                    }
                }
            }
}

// The meaning of each property, stated once by hand: a quarter turn anticlockwise brings the
// top-right quadrant to the top left; mirror mode 0 exchanges top and bottom, mode 1 left and right.
TEST(DecodeWithOs, RotationAndMirrorDirections) {
    struct Case {
        int irot, imir;
        std::uint32_t width, height;
        Rgb tl, tr, bl, br;
    } cases[] = {
        {1, -1, kH, kW, kGreen, kWhite, kRed, kBlue},
        {3, -1, kH, kW, kBlue, kRed, kWhite, kGreen},
        {2, -1, kW, kH, kWhite, kBlue, kGreen, kRed},
        {-1, 0, kW, kH, kBlue, kWhite, kRed, kGreen},
        {-1, 1, kW, kH, kGreen, kRed, kWhite, kBlue},
        {1, 0, kH, kW, kRed, kBlue, kGreen, kWhite},  // rotated, then mirrored: a transposition
    };
    for (const auto& c : cases) {
        for (int depth : {10, 12}) {
            AvifOptions o;
            o.irot = c.irot, o.imir = c.imir, o.depth = depth;
            auto got = decode_with_os_bytes(quadrant_avif(o));
            ASSERT_TRUE(got) << c.irot << " " << c.imir;
            ASSERT_EQ(got->image.width(), c.width);
            ASSERT_EQ(got->image.height(), c.height);
            const auto k = corners(got->image);
            EXPECT_TRUE(near(k[0], c.tl) && near(k[1], c.tr) && near(k[2], c.bl) && near(k[3], c.br))
                << "irot " << c.irot << " imir " << c.imir << " depth " << depth;
        }
    }
}

// The properties apply in the order the file lists them: a mirror before the rotation gives
// another picture than after it.
TEST(DecodeWithOs, TransformationsFollowTheFilesOrder) {
    for (int depth : {8, 10}) {
        AvifOptions o;
        o.irot = 1, o.imir = 0, o.depth = depth;
        const Bytes rotate_first = quadrant_avif(o);
        const Bytes mirror_first = swap_last_associations(rotate_first);
        auto a = decode_with_os_bytes(rotate_first);
        auto b = decode_with_os_bytes(mirror_first);
        ASSERT_TRUE(a && b);
        const auto ka = corners(a->image), kb = corners(b->image);
        EXPECT_TRUE(near(ka[0], kRed) && near(ka[3], kWhite)) << depth;
        // Mirrored first (blue over white on the left), then turned: white top left, red bottom right.
        EXPECT_TRUE(near(kb[0], kWhite) && near(kb[1], kGreen) && near(kb[2], kBlue) && near(kb[3], kRed))
            << depth;
        if (depth == 8) {
            const auto want = corners(libheif_upright(mirror_first));
            for (int k = 0; k < 4; ++k) EXPECT_TRUE(near(kb[std::size_t(k)], want[std::size_t(k)])) << k;
        }
    }
}

// Gives the alpha item (item 2) the primary's mirror in place of its "pixi" property, as files
// do that turn their alpha image by its own properties.
Bytes mirror_the_alpha_too(Bytes bytes) {
    const auto at = [&](const char* type) {
        auto i = std::search(bytes.begin(), bytes.end(), type, type + 4);
        EXPECT_NE(i, bytes.end()) << type;
        return std::size_t(i - bytes.begin());
    };
    // The property boxes of ipco, numbered from 1.
    std::vector<std::string> types;
    const std::size_t ipco = at("ipco") - 4;
    const std::size_t end = ipco + testing::be32_at(bytes, ipco);
    for (std::size_t p = ipco + 8; p + 8 <= end; p += testing::be32_at(bytes, p))
        types.emplace_back(bytes.begin() + std::ptrdiff_t(p + 4), bytes.begin() + std::ptrdiff_t(p + 8));
    const auto index_of = [&](const std::string& type, int nth) {
        for (std::size_t i = 0; i < types.size(); ++i)
            if (types[i] == type && nth-- == 0) return std::uint8_t(i + 1);
        ADD_FAILURE() << type;
        return std::uint8_t(0);
    };
    const std::size_t ipma = at("ipma");
    std::size_t p = ipma + 4 + 4 + 4;  // version and flags, entry count
    p += 2 + 1 + bytes[p + 2];         // item 1
    EXPECT_EQ(bytes[p + 1], 2);        // item 2
    const std::uint8_t pixi = index_of("pixi", 1), imir = index_of("imir", 0);
    for (std::size_t k = 0; k < bytes[p + 2]; ++k)
        if ((bytes[p + 3 + k] & 0x7F) == pixi) bytes[p + 3 + k] = imir;
    return bytes;
}

// libheif turns such an alpha image even with its transformations off, and cannot mirror more
// than 8 bits itself: the picture still comes out upright, alpha and all.
TEST(DecodeWithOs, AlphaTurnedByItsOwnPropertiesAtTenBits) {
    for (int depth : {8, 10, 12}) {
        AvifOptions o;
        o.imir = 1, o.alpha = true, o.depth = depth;
        auto got = decode_with_os_bytes(mirror_the_alpha_too(quadrant_avif(o)));
        ASSERT_TRUE(got) << depth;
        const auto k = corners(got->image);
        EXPECT_TRUE(near(k[0], kGreen) && near(k[1], kRed) && near(k[2], kWhite) && near(k[3], kBlue))
            << depth;
        EXPECT_NEAR(got->image.row(0)[3], 128, 2) << depth;
    }
}

// Every 8-bit conformance file turns exactly as libheif turns it.
TEST(DecodeWithOs, ConformanceFilesTurnLikeLibheif) {
    const char* files[] = {
        "avif/Ronda_rotate90.avif",
        "avif/kimono.rotate90.avif",
        "avif/kimono.mirror-horizontal.avif",
        "avif/kimono.crop.avif",
        "avif/abc_color_irot_alpha_irot.avif",
    };
    for (const char* file : files) {
        std::ifstream in(kData / file, std::ios::binary);
        const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto got = decode_with_os_bytes(bytes);
        ASSERT_TRUE(got) << file;
        Image want = libheif_upright(bytes);
        ASSERT_EQ(got->image.width(), want.width()) << file;
        ASSERT_EQ(got->image.height(), want.height()) << file;
        // libheif turns 4:2:0 pictures before their chroma is upsampled, we after: the edges
        // may differ by a little, the picture not.
        EXPECT_LT(mean_abs_difference(got->image, want), 1.0) << file;
    }
}

// A lossless 64 x 48 picture whose red is 4 x and green 5 y, with a clean aperture whose eight
// numbers are then written over with |clap|.
Bytes coordinates_avif(const std::uint32_t (&clap)[8]) {
    constexpr std::uint32_t w = 64, h = 48;
    avifImage* image = avifImageCreate(w, h, 8, AVIF_PIXEL_FORMAT_YUV444);
    image->matrixCoefficients = AVIF_MATRIX_COEFFICIENTS_IDENTITY;
    image->yuvRange = AVIF_RANGE_FULL;
    std::vector<std::uint8_t> pixels(w * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &pixels[(y * w + x) * 4];
            p[0] = std::uint8_t(4 * x), p[1] = std::uint8_t(5 * y), p[2] = 0, p[3] = 255;
        }
    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, image);
    rgb.format = AVIF_RGB_FORMAT_RGBA;
    rgb.pixels = pixels.data();
    rgb.rowBytes = w * 4;
    EXPECT_EQ(avifImageRGBToYUV(image, &rgb), AVIF_RESULT_OK);
    image->transformFlags |= AVIF_TRANSFORM_CLAP;
    image->clap = {41, 1, 31, 1, 1, 2, 1, 2};
    Bytes bytes = lossless_avif(image);
    auto at = std::search(bytes.begin(), bytes.end(), "clap", "clap" + 4);
    EXPECT_NE(at, bytes.end());
    if (at == bytes.end()) return bytes;
    for (std::size_t i = 0; i < 8; ++i)
        for (std::size_t k = 0; k < 4; ++k)
            at[std::ptrdiff_t(4 + 4 * i + k)] = std::uint8_t(clap[i] >> (24 - 8 * k));
    return bytes;
}

// Odd, even, negative and fractional offsets and sizes: the crop lands where libheif's does
// (the left edge rounded down, the top edge half up), pixel for pixel.
TEST(DecodeWithOs, CleanApertureCropsWhereLibheifCrops) {
    const auto neg = [](int v) { return std::uint32_t(v); };
    struct Case {
        std::uint32_t clap[8];
        std::uint32_t left, top, width, height;
    } cases[] = {
        {{40, 1, 30, 1, 1, 2, 0, 1}, 12, 9, 40, 30},
        {{40, 1, 30, 1, neg(-1), 2, 0, 1}, 11, 9, 40, 30},
        {{40, 1, 30, 1, 3, 2, 1, 2}, 13, 10, 40, 30},
        {{41, 1, 31, 1, 0, 1, 0, 1}, 11, 9, 41, 31},
        {{40, 1, 30, 1, neg(-3), 2, neg(-5), 2}, 10, 7, 40, 30},
        {{40, 1, 30, 1, 7, 2, neg(-7), 2}, 15, 6, 40, 30},
        {{81, 2, 61, 2, 0, 1, 0, 1}, 11, 9, 41, 31},
        {{81, 2, 59, 2, 1, 3, neg(-1), 3}, 12, 9, 41, 30},
        {{40, 1, 30, 1, neg(-5), 4, neg(-3), 4}, 10, 8, 40, 30},
        {{39, 1, 29, 1, 0, 1, 0, 1}, 12, 10, 39, 29},
        {{40, 1, 30, 1, neg(-45), 2, neg(-37), 2}, 0, 0, 30, 21},  // beyond the top left: clipped
        {{40, 1, 30, 1, 27, 2, 21, 2}, 25, 20, 39, 28},            // beyond the bottom right
    };
    for (const Case& c : cases) {
        const Bytes bytes = coordinates_avif(c.clap);
        auto got = decode_with_os_bytes(bytes);
        ASSERT_TRUE(got) << c.clap[4] << "/" << c.clap[5];
        const Image want = libheif_upright(bytes);
        ASSERT_EQ(got->image.width(), want.width()) << c.clap[4] << "/" << c.clap[5];
        ASSERT_EQ(got->image.height(), want.height()) << c.clap[4] << "/" << c.clap[5];
        EXPECT_EQ(mean_abs_difference(got->image, want), 0.0) << c.clap[4] << "/" << c.clap[5];
        EXPECT_EQ(got->image.width(), c.width);
        EXPECT_EQ(got->image.height(), c.height);
        EXPECT_EQ(got->image.row(0)[0], 4 * c.left) << c.clap[4] << "/" << c.clap[5];
        EXPECT_EQ(got->image.row(0)[1], 5 * c.top) << c.clap[6] << "/" << c.clap[7];
    }
}

// --- profiles from code points --------------------------------------------------------------------

struct Colorants {
    cmsCIEXYZ r, g, b;
};

Colorants colorants_of(const Bytes& icc) {
    cmsHPROFILE h = cmsOpenProfileFromMem(icc.data(), cmsUInt32Number(icc.size()));
    EXPECT_TRUE(h);
    Colorants c{};
    if (!h) return c;
    EXPECT_EQ(cmsGetColorSpace(h), cmsSigRgbData);
    c.r = *static_cast<cmsCIEXYZ*>(cmsReadTag(h, cmsSigRedColorantTag));
    c.g = *static_cast<cmsCIEXYZ*>(cmsReadTag(h, cmsSigGreenColorantTag));
    c.b = *static_cast<cmsCIEXYZ*>(cmsReadTag(h, cmsSigBlueColorantTag));
    cmsCloseProfile(h);
    return c;
}

bool near(const cmsCIEXYZ& a, double x, double y, double z) {
    return std::abs(a.X - x) < 0.002 && std::abs(a.Y - y) < 0.002 && std::abs(a.Z - z) < 0.002;
}

// The colorants (adapted to D50) of the published profiles of these colour spaces.
TEST(DecodeWithOs, ColoursGivenByCodePointsGetTheirProfile) {
    struct Case {
        const char* name;
        int primaries, transfer;
        double r[3], g[3], b[3];
    } cases[] = {
        {"Display P3", 12, 13, {0.5151, 0.2412, -0.0011}, {0.2920, 0.6922, 0.0419}, {0.1571, 0.0666, 0.7841}},
        {"BT.2020", 9, 14, {0.6734, 0.2790, -0.0019}, {0.1656, 0.6753, 0.0299}, {0.1251, 0.0456, 0.7973}},
        {"sRGB", 1, 13, {0.4361, 0.2225, 0.0139}, {0.3851, 0.7169, 0.0971}, {0.1431, 0.0606, 0.7141}},
        {"BT.709", 1, 1, {0.4361, 0.2225, 0.0139}, {0.3851, 0.7169, 0.0971}, {0.1431, 0.0606, 0.7141}},
    };
    for (const auto& c : cases) {
        AvifOptions o;
        o.primaries = c.primaries, o.transfer = c.transfer;
        auto got = decode_with_os_bytes(quadrant_avif(o));
        ASSERT_TRUE(got) << c.name;
        ASSERT_TRUE(got->icc) << c.name;
        const Colorants k = colorants_of(*got->icc);
        EXPECT_TRUE(near(k.r, c.r[0], c.r[1], c.r[2]))
            << c.name << " red " << k.r.X << " " << k.r.Y << " " << k.r.Z;
        EXPECT_TRUE(near(k.g, c.g[0], c.g[1], c.g[2])) << c.name << " green";
        EXPECT_TRUE(near(k.b, c.b[0], c.b[1], c.b[2])) << c.name << " blue";
    }
    // Unspecified primaries or transfer, or curves no such profile can hold: no profile.
    const int none[][2] = {{2, 2}, {2, 13}, {12, 2}, {9, 16}, {9, 18}, {3, 13}, {1, 3}};
    for (const auto& n : none) {
        AvifOptions o;
        o.primaries = n[0], o.transfer = n[1];
        auto got = decode_with_os_bytes(quadrant_avif(o));
        ASSERT_TRUE(got);
        EXPECT_FALSE(got->icc) << n[0] << "/" << n[1];
    }
}

// A reader that applies the profile sees the colour the file describes: P3's pure red is a red
// beyond sRGB, and the curves decode as the transfer code says.
TEST(DecodeWithOs, BuiltProfilesKeepTheAppearance) {
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    const auto to_srgb_linear = [&](const Bytes& icc, const std::uint8_t in[3], double out[3]) {
        cmsHPROFILE src = cmsOpenProfileFromMem(icc.data(), cmsUInt32Number(icc.size()));
        cmsHPROFILE xyz = cmsCreateXYZProfile();
        cmsHTRANSFORM t =
            cmsCreateTransform(src, TYPE_RGB_8, xyz, TYPE_XYZ_DBL, INTENT_RELATIVE_COLORIMETRIC, 0);
        cmsCIEXYZ v;
        cmsDoTransform(t, in, &v, 1);
        out[0] = v.X, out[1] = v.Y, out[2] = v.Z;
        cmsDeleteTransform(t);
        cmsCloseProfile(xyz);
        cmsCloseProfile(src);
    };
    const std::uint8_t red[3] = {255, 0, 0}, grey[3] = {128, 128, 128};
    double p3_red[3], srgb_grey[3], bt709_grey[3];
    to_srgb_linear(*profile_for_code_points(12, 13), red, p3_red);
    to_srgb_linear(*profile_for_code_points(1, 13), grey, srgb_grey);
    to_srgb_linear(*profile_for_code_points(1, 1), grey, bt709_grey);
    EXPECT_NEAR(p3_red[0], 0.5151, 0.002);
    EXPECT_NEAR(p3_red[1], 0.2412, 0.002);
    // sRGB 128 is 21.6 % of white's luminance; the BT.709 camera curve gives 128 about 26 %.
    EXPECT_NEAR(srgb_grey[1], 0.2158, 0.003);
    EXPECT_NEAR(bt709_grey[1], std::pow((128 / 255.0 + 0.099) / 1.099, 1 / 0.45), 0.003);
    // The same bytes every time, so outputs are reproducible.
    EXPECT_EQ(profile_for_code_points(12, 13), profile_for_code_points(12, 13));
    cmsCloseProfile(srgb);
}

// --- bombs -----------------------------------------------------------------------------------------

const char kTooLarge[] = "画像が大きすぎてメモリに載りません";

Bytes read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void put16(Bytes& b, std::size_t at, std::uint32_t v) {
    b[at] = std::uint8_t(v >> 8), b[at + 1] = std::uint8_t(v);
}

// The sample grid of five tiles, declaring a larger whole in its grid data and/or its ispe box.
Bytes sofa_grid(std::uint32_t side, bool grid_data, bool ispe) {
    Bytes b = read_all(kData / "avif/sofa_grid1x5_420.avif");
    const std::uint8_t grid[] = {0, 0, 4, 0, 4, 0, 3, 2};  // 16-bit sizes, 5 x 1 tiles, 1024 x 770
    auto at = std::search(b.begin(), b.end(), std::begin(grid), std::end(grid));
    EXPECT_NE(at, b.end());
    if (grid_data) {
        put16(b, std::size_t(at - b.begin()) + 4, side);
        put16(b, std::size_t(at - b.begin()) + 6, side);
    }
    if (ispe) {
        // The first ispe belongs to the grid: 32-bit width and height after its version and flags.
        const char name[] = "ispe";
        auto i = std::search(b.begin(), b.end(), name, name + 4);
        EXPECT_NE(i, b.end());
        const std::size_t p = std::size_t(i - b.begin()) + 8;
        for (int k = 0; k < 2; ++k) {
            b[p + k * 4] = 0, b[p + k * 4 + 1] = 0;
            put16(b, p + k * 4 + 2, side);
        }
    }
    return b;
}

TEST(DecodeWithOs, GridsBeyondTheLimitFailBeforeDecoding) {
    struct Case {
        const char* name;
        std::uint32_t side;
        bool grid_data, ispe;
    } cases[] = {
        {"grid data and ispe", 16384, true, true},
        {"grid data only", 16384, true, false},
        {"ispe only", 16384, false, true},
        {"grid of 24576", 24576, true, true},
    };
    for (const auto& c : cases) {
        auto got = decode_with_os_bytes(sofa_grid(c.side, c.grid_data, c.ispe));
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error(), ConvertError::decode(kTooLarge)) << c.name;
    }
}

Bytes box(const char* type, const Bytes& body, int version = -1) {
    const std::size_t size = 8 + (version >= 0 ? 4 : 0) + body.size();
    Bytes b = {std::uint8_t(size >> 24), std::uint8_t(size >> 16), std::uint8_t(size >> 8),
               std::uint8_t(size)};
    for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(type[i]));
    if (version >= 0) b.insert(b.end(), {std::uint8_t(version), 0, 0, 0});
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A file whose primary item 1 is of |type| with |data|, kept in "idat" or after the meta box.
Bytes derived_item_file(const char* type, const Bytes& data, bool in_idat) {
    const Bytes infe = box("infe", cat({{0, 1, 0, 0}, Bytes(type, type + 4), {0}}), 2);
    const Bytes iinf = box("iinf", cat({{0, 1}, infe}), 0);
    const Bytes pitm = box("pitm", {0, 1}, 0);
    const auto iloc_for = [&](std::uint32_t offset) {
        // version 1: 4-byte offsets and lengths, no base offset; one item with one extent
        return box("iloc",
                   cat({{0x44, 0x00, 0, 1, 0, 1, 0, std::uint8_t(in_idat ? 1 : 0), 0, 0, 0, 1},
                        {std::uint8_t(offset >> 24), std::uint8_t(offset >> 16), std::uint8_t(offset >> 8),
                         std::uint8_t(offset), 0, 0, 0, std::uint8_t(data.size())}}),
                   1);
    };
    const Bytes ftyp = box("ftyp", {'a', 'v', 'i', 'f', 0, 0, 0, 0, 'm', 'i', 'f', '1'});
    if (in_idat) return cat({ftyp, box("meta", cat({pitm, iinf, iloc_for(0), box("idat", data)}), 0)});
    const std::size_t meta_size = box("meta", cat({pitm, iinf, iloc_for(0)}), 0).size();
    const std::uint32_t offset = std::uint32_t(ftyp.size() + meta_size + 8);
    return cat({ftyp, box("meta", cat({pitm, iinf, iloc_for(offset)}), 0), box("mdat", data)});
}

// Grids and overlays declare the canvas that libheif allocates, whatever their "ispe" says;
// it is read in both field widths, from "idat" and from the file.
TEST(PrimaryItem, DerivedCanvasSizes) {
    struct Case {
        const char* name;
        const char* type;
        Bytes data;
        bool in_idat;
        std::uint64_t width, height;  // 0: no canvas
    } cases[] = {
        {"grid, 16-bit", "grid", {0, 0, 3, 3, 0x40, 0x00, 0x30, 0x00}, true, 16384, 12288},
        {"grid, 32-bit", "grid", {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 2}, false, 65536, 2},
        {"overlay, 16-bit",
         "iovl",
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x60, 0x00, 0x60, 0x00},
         true,
         24576,
         24576},
        {"overlay, 32-bit",
         "iovl",
         {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0x80, 0, 0, 0, 0, 7},
         false,
         32768,
         7},
        {"coded image", "av01", {1, 2, 3, 4, 5, 6, 7, 8}, false, 0, 0},
    };
    for (const auto& c : cases) {
        const Bytes file = derived_item_file(c.type, c.data, c.in_idat);
        const isobmff::ReadAt read = [&](std::uint64_t offset, void* dst, std::size_t n) {
            if (offset > file.size() || n > file.size() - offset) return false;
            std::memcpy(dst, file.data() + offset, n);
            return true;
        };
        auto item = isobmff::read_primary_item(read, isobmff::read_container(read, file.size()));
        ASSERT_TRUE(item) << c.name;
        ASSERT_EQ(item->canvas.has_value(), c.width != 0) << c.name;
        if (!item->canvas) continue;
        EXPECT_EQ(item->canvas->width, c.width) << c.name;
        EXPECT_EQ(item->canvas->height, c.height) << c.name;
    }
}

// A small picture at the start of a long sparse file: memory follows the picture, bytes after
// its boxes are not read, and boxes longer than any picture within the limit fail with the
// limit's message.
TEST(DecodeWithOs, MemoryFollowsThePictureNotTheFileLength) {
    const auto path =
        std::filesystem::temp_directory_path() / ("pixmill-sparse-" + std::to_string(::getpid()) + ".avif");
    const Bytes small = quadrant_avif({});
    const auto write_sparse = [&](const Bytes& head, std::uint64_t length) {
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(head.data()), std::streamsize(head.size()));
        }
        std::filesystem::resize_file(path, length);
    };
    write_sparse(small, 400ull << 20);
    const long peak = testing::child_peak_mib([&] { return bool(decode_with_os(path)); });
    EXPECT_GE(peak, 0);
    EXPECT_LT(peak, 64) << "MiB";

    write_sparse(small, 3ull << 30);
    auto tail = decode_with_os(path);
    ASSERT_TRUE(tail) << tail.error().text;
    EXPECT_EQ(tail->image.width(), kW);
    EXPECT_TRUE(probe_with_os(path));

    // A "skip" box that runs to the end of the file belongs to the container.
    write_sparse(cat({small, {0, 0, 0, 0, 's', 'k', 'i', 'p'}}), 3ull << 30);
    auto huge = decode_with_os(path);
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error(), ConvertError::decode(kTooLarge));
    EXPECT_FALSE(probe_with_os(path));
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace pixmill
