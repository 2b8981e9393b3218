#include "os_decoder/os_decoder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <vector>

namespace pixmill {
namespace {

const std::filesystem::path kData = PIXMILL_TESTDATA_DIR;

struct Expect {
    const char* file;
    std::uint32_t width, height;
    bool translucent;  // some pixel has alpha below 255
    int icc_size;      // -1: no profile
};

TEST(DecodeWithOs, ConformanceFilesUpright) {
    const Expect cases[] = {
        {"avif/fox.profile0.8bpc.yuv420.avif", 1204, 800, false, -1},
        {"avif/fox.profile0.10bpc.yuv420.avif", 1204, 800, false, -1},
        {"avif/fox.profile0.8bpc.yuv420.monochrome.avif", 1204, 800, false, -1},
        {"avif/Ronda_rotate90.avif", 1080, 1920, false, -1},
        {"avif/kimono.rotate90.avif", 722, 1024, false, -1},
        {"avif/kimono.mirror-horizontal.avif", 722, 1024, false, -1},
        {"avif/kimono.crop.avif", 385, 330, false, -1},
        {"avif/abc_color_irot_alpha_irot.avif", 256, 512, true, -1},
        {"avif/plum-blossom-small.profile0.8bpc.yuv420.alpha-full.avif", 128, 128, true, -1},
        {"avif/plum-blossom-small.profile0.10bpc.yuv420.alpha-full.avif", 128, 128, true, -1},
        {"avif/bbb_alpha_inverted.avif", 3840, 2160, true, -1},
        {"avif/Irvine_CA.avif", 480, 640, false, -1},
        {"avif/sofa_grid1x5_420.avif", 1024, 770, false, -1},
        {"avif/white_1x1.avif", 1, 1, false, -1},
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
    }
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

}  // namespace
}  // namespace pixmill
