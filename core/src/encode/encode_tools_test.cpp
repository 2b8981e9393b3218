// Our files, metadata included, as independent tools read them: exiftool,
// pngcheck, webpinfo, avifdec, heif-info, and ImageMagick or heif-convert for
// the pixels.

#include "core/src/encode/encode.h"
#include "core/src/encode/test_decoders.h"
#include "core/src/metadata/test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace pixmill {
namespace {

using namespace pixmill::testing;

// ImageMagick 6 binary: it decodes every output to raw RGBA, and the suite's setup requires it.
const char* kMagick = "convert-im6.q16";

// Filled once by SetUpTestSuite and shared, read-only, by every test in the suite.
struct Source {
    Bytes icc;       // sRGB from a Canon camera
    Bytes exif;      // a Nikon camera's block with GPS ("II"), orientation set to 6 by exiftool
    Bytes exif_big;  // a Samsung phone's block with GPS ("MM"), likewise
};

class EncodeTools : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A missing tool fails the whole suite at setup, instead of letting individual checks fail
        // later.
        ASSERT_TRUE(have_tool("exiftool") && have_tool("pngcheck") && have_tool("webpinfo") &&
                    have_tool("avifdec") && have_tool("heif-info") && have_tool(kMagick))
            << "scripts/install-deps installs the tools these tests use";
        // Static so that the capture-less lambda below can use it; it outlives every call made
        // during setup.
        static TempDir dir;
        auto rotated_exif = [](const char* file) {
            const auto rotated = dir / "rotated.jpg";
            // Removed first so that each call reads the file that exiftool has just written, not
            // the one left by the previous call.
            std::filesystem::remove(rotated);
            run_command("exiftool -q -n -Orientation=6 -o " + quoted(rotated) + " " +
                        quoted(testdata(std::string("jpeg-exif-camera/") + file)));
            const Bytes jpeg = read_file(rotated);
            const auto segment = find_jpeg_exif(jpeg);
            // Only the EXIF payload of the rotated copy is kept; if none is found the block is
            // empty and the assertions below fail.
            return segment ? slice(jpeg, *segment) : Bytes{};
        };
        source.exif = rotated_exif("DSCN0010.jpg");
        source.exif_big = rotated_exif("Samsung_SM-G930F_0_length_string.jpg");
        source.icc = jpeg_icc(read_file(testdata("jpeg-exif-camera/Canon_40D.jpg"))).value_or(Bytes{});
        ASSERT_FALSE(source.icc.empty());
        ASSERT_FALSE(source.exif.empty());
        // The big_endian cases depend on this block being big-endian ("MM"), unlike the Nikon one.
        ASSERT_GE(source.exif_big.size(), 2u);
        ASSERT_EQ(std::string(source.exif_big.begin(), source.exif_big.begin() + 2), "MM");
    }
    static Source source;
    // A fresh directory for each test, separate from the static one used during setup.
    TempDir dir;
};

Source EncodeTools::source;

// Only the command's output is returned; its exit status is not checked here, so callers judge by
// what the text contains.
std::string tool(const std::string& command, const std::filesystem::path& file) {
    return run_command(command + " " + quoted(file)).output;
}

// ImageMagick 6 drops the alpha of AVIF files, so those go through libheif's
// heif-convert instead (its PNG is 16-bit; ImageMagick scales that to 8).
std::optional<Decoded> independent_decode(std::filesystem::path file, std::uint32_t w, std::uint32_t h) {
    if (file.extension() == ".avif") {
        const auto png = file.parent_path() / "heif-convert.png";
        if (run_command("heif-convert " + quoted(file) + " " + quoted(png)).status != 0) return std::nullopt;
        file = png;
    }
    const auto result = run_command(std::string(kMagick) + " " + quoted(file) + " -depth 8 rgba:-", false);
    // Any output that is not exactly w × h × 4 bytes is treated as a failed decode.
    if (result.status != 0 || result.output.size() != std::size_t(w) * h * 4) return std::nullopt;
    return Decoded{w, h, Bytes(result.output.begin(), result.output.end())};
}

struct Case {
    const char* name;
    TargetFormat target;
    bool alpha;
    MetadataMode mode;
    bool keep_icc;
    // These defaults let the short initialisers in the table leave the later fields out.
    bool lossless = false;
    PngCompression png = PngCompression::Standard;
    double min_psnr = 99;                  // against ImageMagick's decoding
    std::vector<std::string> chunks = {};  // pngcheck's or webpinfo's list
    // Expected VP8X flags byte, -1 meaning not checked. In the table, 0x20 goes with an ICCP
    // chunk, 0x10 with ALPH and 0x08 with EXIF, so 0x38 is all three.
    int webp_flags = -1;
    bool big_endian = false;  // the Samsung block instead of the Nikon one
};

// The extension matters: independent_decode sends ".avif" through heif-convert, and ImageMagick
// picks its reader from the name.
const char* extension(TargetFormat t) {
    switch (t) {
        case TargetFormat::Jpeg: return ".jpg";
        case TargetFormat::Png: return ".png";
        case TargetFormat::Webp: return ".webp";
        case TargetFormat::Avif: return ".avif";
    }
    return "";
}

// For each case: build the picture, prepare the carried metadata as the job would, encode, embed
// the metadata, write the file, then let outside tools check the structure, the metadata and the
// pixels.
TEST_F(EncodeTools, OutputsReadBackByIndependentTools) {
    using M = MetadataMode;
    using T = TargetFormat;
    const Case cases[] = {
        {"JPEG, stripGps, ICC", T::Jpeg, false, M::StripGps, true, false, {}, 30},
        {"JPEG with alpha, keep", T::Jpeg, true, M::Keep, true, false, {}, 0},
        {"JPEG, stripAll, no ICC", T::Jpeg, false, M::StripAll, false, false, {}, 30},
        {"PNG, stripGps, ICC",
         T::Png,
         false,
         M::StripGps,
         true,
         false,
         PngCompression::Standard,
         99,
         {"IHDR", "iCCP", "IDAT", "eXIf", "IEND"}},
        {"PNG with alpha, max, keep",
         T::Png,
         true,
         M::Keep,
         true,
         false,
         PngCompression::Max,
         99,
         {"IHDR", "iCCP", "IDAT", "eXIf", "IEND"}},
        {"PNG, stripAll, ICC",
         T::Png,
         false,
         M::StripAll,
         true,
         false,
         {},
         99,
         {"IHDR", "iCCP", "IDAT", "IEND"}},
        {"WebP lossy, stripGps, ICC",
         T::Webp,
         false,
         M::StripGps,
         true,
         false,
         {},
         28,
         {"VP8X", "ICCP", "VP8 ", "EXIF"},
         0x28},
        {"WebP lossy with alpha, keep, ICC",
         T::Webp,
         true,
         M::Keep,
         true,
         false,
         {},
         28,
         {"VP8X", "ICCP", "ALPH", "VP8 ", "EXIF"},
         0x38},
        {"WebP lossless with alpha, EXIF only",
         T::Webp,
         true,
         M::StripGps,
         false,
         true,
         {},
         99,
         {"VP8X", "VP8L", "EXIF"},
         0x18},
        {"WebP lossy, stripAll, no ICC", T::Webp, false, M::StripAll, false, false, {}, 28, {"VP8 "}},
        {"AVIF, stripGps, ICC dropped", T::Avif, false, M::StripGps, true, false, {}, 30},
        {"AVIF with alpha, keep", T::Avif, true, M::Keep, false, false, {}, 30},
        {"JPEG, big-endian EXIF, stripGps", T::Jpeg, false, M::StripGps, false, false, {}, 30, {}, -1, true},
        {"WebP, big-endian EXIF, keep",
         T::Webp,
         false,
         M::Keep,
         false,
         false,
         {},
         28,
         {"VP8X", "VP8 ", "EXIF"},
         0x08,
         true},
        {"AVIF, big-endian EXIF, stripGps", T::Avif, false, M::StripGps, false, false, {}, 30, {}, -1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Picture p = c.alpha ? gradient(47, 33,
                                             [](std::uint32_t x, std::uint32_t y) {
                                                 // In the alpha picture column 0 is fully transparent
                                                 // and the other columns vary, so flattening and
                                                 // premultiplication errors would show.
                                                 return std::uint8_t(x == 0 ? 0 : 40 + x * 4 + y);
                                             })
                                  : gradient(47, 33);
        OutputSettings settings;
        settings.webpLossless = c.lossless;
        settings.pngCompression = c.png;
        settings.avifSpeed = 9;
        settings.avifQuality = 80;

        CarriedMetadata carried;
        if (c.keep_icc) carried.icc = keep_rgb_icc(source.icc);
        const Bytes& exif = c.big_endian ? source.exif_big : source.exif;
        std::vector<std::string> warnings;
        // Under StripAll no EXIF is carried at all; the other modes carry the edited block.
        if (c.mode != M::StripAll) carried.exif = edit_exif(exif, c.mode, warnings);
        for (auto& warning : metadata_carry_warnings(carried, c.target)) warnings.push_back(warning);
        // AVIF never gets the profile, and that drop is the one carry warning the next check
        // expects.
        const bool icc_expected = c.keep_icc && c.target != T::Avif;
        const bool exif_expected = c.mode != M::StripAll;
        EXPECT_EQ(warnings.size(), c.keep_icc && c.target == T::Avif ? 1u : 0u);

        auto encoded = encode_image(p.view, c.target, settings, carried);
        ASSERT_TRUE(encoded) << format_convert_error(encoded.error());
        // Applied for every target; for JPEG and AVIF the metadata is already inside the encoded
        // bytes.
        const Bytes bytes = embed_metadata(std::move(*encoded), c.target, carried);
        const auto file = dir / (std::string("out") + extension(c.target));
        write_file(file, bytes);

        // exiftool: orientation reset, GPS gone only under stripGps, profile bytes intact.
        const std::string tags = tool("exiftool -s -G1 -n -exif:all", file);
        if (exif_expected) {
            // Orientation was set to 6 during setup and must read 1, while Make shows that the
            // source camera's block was carried.
            EXPECT_NE(tags.find("[IFD0]          Orientation                     : 1\n"), std::string::npos)
                << tags;
            EXPECT_NE(tags.find(c.big_endian ? "[IFD0]          Make                            : samsung"
                                             : "[IFD0]          Make                            : NIKON"),
                      std::string::npos);
            EXPECT_EQ(tags.find("[GPS]") != std::string::npos, c.mode == M::Keep) << tags;
        } else {
            // With nothing carried, exiftool prints no EXIF tags at all.
            EXPECT_EQ(tags, "");
        }
        if (c.target != T::Avif) {
            // The EXIF read back from the file has the same length as the source block, so editing
            // keeps the block's size.
            EXPECT_EQ(exiftool_binary(file, "EXIF").size(), exif_expected ? exif.size() : 0u);
        }
        // Where it is carried, the profile must match the Canon source byte for byte.
        EXPECT_EQ(exiftool_binary(file, "ICC_Profile"), icc_expected ? source.icc : Bytes{});

        switch (c.target) {
            case T::Jpeg: break;
            case T::Png: {
                const auto report = pngcheck(file);
                EXPECT_TRUE(report.accepted) << report.output;
                EXPECT_EQ(report.chunks, c.chunks) << report.output;
                const char* level =
                    c.png == PngCompression::Max ? "maximum compression" : "default compression";
                // pngcheck reports the zlib compression level, which shows that Max and Standard
                // reach the encoder.
                EXPECT_NE(report.output.find(level), std::string::npos) << report.output;
                EXPECT_NE(report.output.find(c.alpha ? "RGB+alpha" : "24-bit RGB"), std::string::npos);
                break;
            }
            case T::Webp: {
                const auto report = webpinfo(file);
                EXPECT_TRUE(report.accepted) << report.output;
                EXPECT_EQ(report.chunks, c.chunks) << report.output;
                if (c.webp_flags >= 0) {
                    // Byte 20 is the first byte of VP8X data: the 12-byte RIFF header and 8-byte
                    // chunk header come before it.
                    EXPECT_EQ(int(bytes.at(20)), c.webp_flags);
                }
                break;
            }
            case T::Avif: {
                const std::string info = tool("avifdec --info", file);
                EXPECT_NE(
                    info.find(c.alpha ? "Alpha          : Not premultiplied" : "Alpha          : Absent"),
                    std::string::npos)
                    << info;
                EXPECT_NE(info.find("Bit Depth      : 10"), std::string::npos) << info;
                // Matrix coefficient 6 is BT.601 in the numbering avifdec prints, matching the
                // other test's check. ICC is absent even when one was carried.
                EXPECT_NE(info.find("Matrix Coeffs. : 6"), std::string::npos) << info;
                EXPECT_NE(info.find("ICC Profile    : Absent"), std::string::npos) << info;
                EXPECT_NE(info.find("Exif Metadata  : Present (" + std::to_string(exif.size()) + " bytes)"),
                          std::string::npos)
                    << info;
                const std::string heif = tool("heif-info", file);
                EXPECT_NE(heif.find(c.alpha ? "alpha channel: yes" : "alpha channel: no"), std::string::npos)
                    << heif;
                EXPECT_NE(heif.find("Exif:"), std::string::npos) << heif;
                break;
            }
        }

        // The pixels, as another program decodes them. JPEG has no alpha: compare
        // with the picture flattened onto white instead.
        const auto decoded = independent_decode(file, 47, 33);
        ASSERT_TRUE(decoded);
        if (c.target == T::Jpeg && c.alpha) {
            const Picture flat =
                make_picture(47, 33, 0, [&](std::uint32_t x, std::uint32_t y, std::uint8_t* px) {
                    const std::uint8_t* s = p.view.row(y) + x * 4;
                    for (int ch = 0; ch < 3; ++ch)
                        px[ch] = std::uint8_t((s[ch] * s[3] + 255 * (255 - s[3]) + 127) / 255);
                    px[3] = 255;
                });
            EXPECT_GE(psnr(*decoded, flat.view, false), 30);
        } else {
            // Alpha counts in the comparison for every format except JPEG, which has none.
            EXPECT_GE(psnr(*decoded, p.view, c.target != T::Jpeg), c.min_psnr);
        }
    }
}

}  // namespace
}  // namespace pixmill
