/*
 * Tests the metadata helpers in three groups: keep_rgb_icc against hand-built ICC headers,
 * metadata_carry_warnings against each target format's limits, and edit_exif against real camera
 * JPEGs. The last group needs exiftool: it sets each sample to orientation 6, cuts the TIFF block
 * out of its APP1 segment, and edits that block in both Keep and StripGps modes. It then writes
 * the edited block back over the same bytes and compares exiftool's tag listing before and after.
 * Each table-driven case carries a name that is streamed into every failed expectation, so a
 * failure points at its case.
 */
#include "core/src/metadata/metadata.h"
#include "core/src/metadata/test_support.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace pixmill {
namespace {

using namespace pixmill::testing;

// Builds a zero-filled profile of |size| bytes with the four colour-space bytes at offsets 16 to
// 19; bytes past |size| are skipped, so a 19-byte profile holds only "RGB" at 16 to 18 and must be
// rejected.
Bytes icc_header(const char* colour_space, std::size_t size) {
    Bytes profile(size, 0);
    for (std::size_t i = 0; i < 4 && 16 + i < size; ++i) profile[16 + i] = std::uint8_t(colour_space[i]);
    return profile;
}

TEST(KeepRgbIcc, KeepsOnlyWholeRgbHeaders) {
    struct Case {
        const char* name;
        std::optional<Bytes> profile;
        bool kept;
    } cases[] = {
        {"RGB", icc_header("RGB ", 20), true},
        {"RGB, full size", icc_header("RGB ", 3144), true},
        {"RGB truncated to 19 bytes", icc_header("RGB ", 19), false},
        {"GRAY", icc_header("GRAY", 500), false},
        {"CMYK", icc_header("CMYK", 500), false},
        {"Lab", icc_header("Lab ", 500), false},
        {"lower case rgb", icc_header("rgb ", 500), false},
        {"absent", std::nullopt, false},
    };
    // The content is compared only for cases expected to be kept, checking that the profile comes
    // back byte for byte.
    for (const Case& c : cases) {
        const auto kept = keep_rgb_icc(c.profile);
        EXPECT_EQ(kept.has_value(), c.kept) << c.name;
        if (c.kept && kept) {
            EXPECT_EQ(*kept, *c.profile) << c.name;
        }
    }
}

// The JPEG cases straddle the limit: 65527 bytes fits one APP1 segment after the six-byte "Exif"
// 00 00 prefix, and 65528 does not. PNG and WebP keep that same 65528-byte block, and AVIF drops
// only the ICC profile, warning only when one was present.
TEST(MetadataCarryWarnings, DropsWhatTheFormatCannotHold) {
    const char* kExifTooLarge = "EXIFが大きすぎてJPEGへ引き継げませんでした";
    const char* kNoIccInAvif = "ICCカラープロファイルはAVIFへ引き継げませんでした";
    const Bytes icc = icc_header("RGB ", 100);
    struct Case {
        const char* name;
        TargetFormat target;
        std::optional<std::size_t> exif_size;
        bool icc;
        std::vector<std::string> warnings;
        bool exif_kept;
        bool icc_kept;
    } cases[] = {
        {"JPEG, EXIF of 65527 bytes", TargetFormat::Jpeg, 65527, true, {}, true, true},
        {"JPEG, EXIF of 65528 bytes", TargetFormat::Jpeg, 65528, true, {kExifTooLarge}, false, true},
        {"PNG, EXIF of 65528 bytes", TargetFormat::Png, 65528, true, {}, true, true},
        {"WebP, EXIF of 65528 bytes", TargetFormat::Webp, 65528, true, {}, true, true},
        {"AVIF, EXIF of 65528 bytes and ICC", TargetFormat::Avif, 65528, true, {kNoIccInAvif}, true, false},
        {"AVIF without ICC", TargetFormat::Avif, 10, false, {}, true, false},
        {"JPEG, nothing carried", TargetFormat::Jpeg, std::nullopt, false, {}, false, false},
    };
    for (const Case& c : cases) {
        CarriedMetadata carried;
        // Every byte is 1, since only the size matters to metadata_carry_warnings.
        if (c.exif_size) carried.exif = Bytes(*c.exif_size, 1);
        if (c.icc) carried.icc = icc;
        EXPECT_EQ(metadata_carry_warnings(carried, c.target), c.warnings) << c.name;
        EXPECT_EQ(carried.exif.has_value(), c.exif_kept) << c.name;
        EXPECT_EQ(carried.icc.has_value(), c.icc_kept) << c.name;
    }
}

// exiftool's view of a file's EXIF tags, one "[group] name: value" per line.
std::vector<std::string> exif_tags(const std::filesystem::path& file) {
    // -G1 prefixes each line with its group such as [GPS], -a keeps duplicate tags, -s prints tag
    // names, -n prints raw numbers so values compare exactly, and -exif:all limits the listing to
    // EXIF tags.
    const auto result = run_command("exiftool -G1 -a -s -n -exif:all " + quoted(file));
    std::vector<std::string> lines;
    std::istringstream in(result.output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// rfind from position 0 matches only at the start, making this a prefix test on the group that -G1
// prints.
bool is_gps(const std::string& line) { return line.rfind("[GPS]", 0) == 0; }
// The spaces on both sides keep longer tag names that merely contain Orientation from matching.
bool is_orientation(const std::string& line) { return line.find(" Orientation ") != std::string::npos; }

// Real camera blocks, both byte orders, read back by exiftool after the edit
// was put into the original file in place (the block keeps its length).
TEST(EditExif, CameraFilesReadBackByExiftool) {
    ASSERT_TRUE(have_tool("exiftool")) << "exiftool (libimage-exiftool-perl) is needed";
    TempDir dir;
    struct Case {
        const char* file;
        bool has_gps;
    } cases[] = {
        {"jpeg-exif-camera/DSCN0010.jpg", true},
        {"jpeg-exif-camera/Samsung_SM-G930F_0_length_string.jpg", true},  // big-endian
        {"jpeg-exif-camera/Kodak_CX7530.jpg", true},
        {"jpeg-exif-camera/exiftool_GPS.jpg", true},
        {"jpeg-exif-camera/Canon_40D.jpg", true},
        {"jpeg-exif-camera/Nikon_D70.jpg", false},
        {"jpeg-exif-camera/paris_exif_orientation_5.jpg", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // exiftool itself sets orientation 6, so the reset has something to do.
        const auto rotated = dir / "rotated.jpg";
        // exiftool -o will not write over an existing file, so the output from the previous case
        // is removed first.
        std::filesystem::remove(rotated);
        ASSERT_EQ(run_command("exiftool -q -n -Orientation=6 -o " + quoted(rotated) + " " +
                              quoted(testdata(c.file)))
                      .status,
                  0);
        const Bytes jpeg = read_file(rotated);
        const auto segment = find_jpeg_exif(jpeg);
        ASSERT_TRUE(segment);
        const auto before = exif_tags(rotated);
        // Confirms that files marked as having GPS really list GPS tags, so the StripGps pass has
        // something to remove.
        ASSERT_EQ(std::count_if(before.begin(), before.end(), is_gps) > 0, c.has_gps);

        for (MetadataMode mode : {MetadataMode::Keep, MetadataMode::StripGps}) {
            std::vector<std::string> warnings;
            const auto edited = edit_exif(slice(jpeg, *segment), mode, warnings);
            ASSERT_TRUE(edited);
            EXPECT_TRUE(warnings.empty());
            // The edited block is copied over the segment in place, so any change of length would
            // shift the rest of the JPEG.
            ASSERT_EQ(edited->size(), segment->size);
            Bytes patched = jpeg;
            std::copy(edited->begin(), edited->end(), patched.begin() + segment->offset);
            const auto out = dir / "edited.jpg";
            write_file(out, patched);

            // Both modes must leave orientation 1.
            EXPECT_EQ(run_command("exiftool -s3 -n -Orientation " + quoted(out)).output, "1\n");
            // exiftool must still extract an EXIF block as long as the segment, so the edit kept
            // the structure exiftool reads.
            EXPECT_EQ(exiftool_binary(out, "EXIF").size(), segment->size);
            const auto after = exif_tags(out);
            std::vector<std::string> expected;
            // Everything except orientation and, for StripGps, the GPS lines must survive
            // unchanged and in the same order.
            for (const auto& line : before) {
                if (is_orientation(line)) continue;
                if (mode == MetadataMode::StripGps && is_gps(line)) continue;
                expected.push_back(line);
            }
            std::vector<std::string> got;
            for (const auto& line : after)
                if (!is_orientation(line)) got.push_back(line);
            EXPECT_EQ(got, expected) << "mode " << int(mode);
        }
    }
}

}  // namespace
}  // namespace pixmill
