/*
 * Tests how file kinds are recognised from the first bytes of a file: by fixed signatures, by the
 * brands of an ftyp box, and by mapping each kind to a decoder format and display name. The ftyp
 * helper builds boxes byte by byte, so each case controls the declared box size, the brands and
 * how many bytes exist. Table tests name each row, so a failure shows which case broke. The last
 * test reads the head of every image in the conformance folders through head_of, as much as
 * recognition looks at.
 */
#include "core/src/formats/formats.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace pixmill {
namespace {

// Copies the characters as bytes; a string_view built with an explicit length, as in the tiff
// cases, keeps its embedded zero bytes.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Truncates to n bytes, or pads with zeros when n is larger, to make heads just short of a
// complete field.
std::vector<std::uint8_t> cut(std::vector<std::uint8_t> b, std::size_t n) {
    b.resize(n);
    return b;
}

// An ftyp box of |box_size| with the major brand and compatible brands, padded with |pad| zero bytes.
std::vector<std::uint8_t> ftyp(std::uint32_t box_size, std::string_view major,
                               std::vector<std::string_view> compat, std::size_t pad = 0) {
    // Declared size, big-endian. It need not match the bytes built: with k compatible brands the
    // buffer is 16 + 4k + pad bytes, so ftyp(24, "heic", {"mif1"}) is 20 bytes long.
    std::vector<std::uint8_t> b = {std::uint8_t(box_size >> 24), std::uint8_t(box_size >> 16),
                                   std::uint8_t(box_size >> 8), std::uint8_t(box_size)};
    auto put = [&](std::string_view s) { b.insert(b.end(), s.begin(), s.end()); };
    put("ftyp");
    put(major);
    // Four zero bytes of minor version sit between the major brand and the compatible brands.
    put(std::string_view("\0\0\0\0", 4));
    for (auto c : compat) put(c);
    b.insert(b.end(), pad, 0);
    return b;
}

// Each signature is tried at full length and one byte short, and near misses must give no kind.
TEST(RecogniseFileKind, Signatures) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> head;
        std::optional<FileKind> want;
    } cases[] = {
        {"empty", {}, std::nullopt},
        {"one byte", bytes("B"), std::nullopt},
        {"two bytes FF D8", bytes("\xFF\xD8"), std::nullopt},
        {"BM alone", bytes("BM"), FileKind::Bmp},
        {"BM plus one", bytes("BMx"), FileKind::Bmp},
        {"jpeg three bytes", bytes("\xFF\xD8\xFF"), FileKind::Jpeg},
        {"png signature", bytes("\x89PNG\r\n\x1A\n"), FileKind::Png},
        {"png signature short", bytes("\x89PNG\r\n\x1A"), std::nullopt},
        {"png with CRLF damage", bytes("\x89PNG\r\r\n\x1A\n"), std::nullopt},
        {"gif87a", bytes("GIF87a"), FileKind::Gif},
        {"gif89a", bytes("GIF89a"), FileKind::Gif},
        {"gif without final a", bytes("GIF89"), std::nullopt},
        {"gif88a", bytes("GIF88a"), std::nullopt},
        {"webp", bytes("RIFF\xFF\xFF\xFF\xFFWEBP"), FileKind::WebP},
        {"riff wave", bytes("RIFF\0\0\0\0WAVE"), std::nullopt},
        {"riff webp eleven bytes", bytes("RIFF\0\0\0\0WEB"), std::nullopt},
        {"tiff little endian", bytes(std::string_view("II\x2A\x00", 4)), FileKind::Tiff},
        {"tiff big endian", bytes(std::string_view("MM\x00\x2A", 4)), FileKind::Tiff},
        {"tiff three bytes", bytes("II\x2A"), std::nullopt},
        {"bigtiff", bytes(std::string_view("II\x2B\x00", 4)), std::nullopt},
        {"avif", ftyp(28, "avif", {"mif1", "miaf"}), FileKind::Avif},
        {"heic", ftyp(24, "heic", {"mif1"}), FileKind::Heif},
        {"mp4", ftyp(24, "isom", {"mp41"}), std::nullopt},
        {"text", bytes("hello world, this is text"), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(recognise_file_kind(c.head), c.want) << c.name;
}

// Thirteen compatible brands make 16 + 13 * 4 = 68 bytes, and the declared size 72 covers them
// all, so only the 64-byte window can exclude the last brand.
TEST(RecogniseFileKind, LooksAtSixtyFourBytesOnly) {
    // A compatible brand at bytes 64..67 lies outside the window.
    auto head = ftyp(72, "isom",
                     {"mp41", "mp42", "iso2", "iso3", "iso4", "iso5", "iso6", "iso7", "iso8", "iso9", "isoa",
                      "isob", "heic"});
    // The offsets written below depend on this exact length.
    ASSERT_EQ(head.size(), 68u);
    EXPECT_EQ(recognise_file_kind(head), std::nullopt);
    // Replaces "isob" at bytes 60..63, the last brand wholly inside the window, with "heic".
    head[60] = 'h', head[61] = 'e', head[62] = 'i', head[63] = 'c';
    EXPECT_EQ(recognise_file_kind(head), FileKind::Heif);
}

// Covers which brand wins and where the scan stops. An avif brand anywhere gives Avif even after a
// heif major brand, and brands past the declared box size or the bytes present are ignored. With
// box size zero, only the major brand is read. With 20 declared, two compatible brands end at byte
// 24, so "heic" at 20..23 is out of the box.
TEST(DetectIsobmffBrand, BrandScan) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> head;
        std::optional<FileKind> want;
    } cases[] = {
        {"avif compatible after heic major", ftyp(24, "heic", {"avif"}), FileKind::Avif},
        {"avif compatible after mif1 major", ftyp(28, "mif1", {"heic", "avif"}), FileKind::Avif},
        {"avis major", ftyp(20, "avis", {"msf1"}), FileKind::Avif},
        {"msf1 major", ftyp(20, "msf1", {"iso8"}), FileKind::Heif},
        {"heic only compatible", ftyp(24, "isom", {"heic"}), FileKind::Heif},
        {"each heif brand: hevc", ftyp(16, "hevc", {}, 4), FileKind::Heif},
        {"each heif brand: hevx", ftyp(16, "hevx", {}, 4), FileKind::Heif},
        {"each heif brand: heim", ftyp(16, "heim", {}, 4), FileKind::Heif},
        {"each heif brand: heis", ftyp(16, "heis", {}, 4), FileKind::Heif},
        {"each heif brand: heix", ftyp(16, "heix", {}, 4), FileKind::Heif},
        {"minor version is no brand", ftyp(20, "isom", {"mp41"}), std::nullopt},
        {"compatible brand beyond box size", ftyp(20, "isom", {"mp41", "heic"}), std::nullopt},
        {"box size zero leaves the major brand", ftyp(0, "isom", {"heic"}), std::nullopt},
        {"box size zero, major brand counts", ftyp(0, "heic", {"isom"}), FileKind::Heif},
        {"box size below twenty", ftyp(19, "isom", {"avif"}), std::nullopt},
        {"fewer than sixteen bytes", cut(ftyp(24, "heic", {}), 15), std::nullopt},
        {"no ftyp", bytes("\0\0\0\x18moovheic\0\0\0\0heic"), std::nullopt},
        {"compatible brand beyond bytes read", ftyp(400, "isom", {"mp41"}), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(detect_isobmff_brand(c.head), c.want) << c.name;
}

// Avif and Heif map to no decoder format. The first four kinds have an empty display name.
TEST(DecoderFormatFor, EveryKind) {
    struct Case {
        FileKind kind;
        std::optional<DecoderFormat> want;
        std::string_view name;
    } cases[] = {
        {FileKind::Jpeg, DecoderFormat::Jpeg, ""},     {FileKind::Png, DecoderFormat::Png, ""},
        {FileKind::WebP, DecoderFormat::WebP, ""},     {FileKind::Avif, std::nullopt, ""},
        {FileKind::Heif, std::nullopt, "HEIC / HEIF"}, {FileKind::Gif, DecoderFormat::Gif, "GIF"},
        {FileKind::Bmp, DecoderFormat::Bmp, "BMP"},    {FileKind::Tiff, DecoderFormat::Tiff, "TIFF"},
    };
    for (const auto& c : cases) {
        // The enum is streamed as an int so that a failure shows which kind it was.
        EXPECT_EQ(decoder_format_for(c.kind), c.want) << int(c.kind);
        EXPECT_EQ(display_name(c.kind), c.name) << int(c.kind);
    }
}

// Only the major brand decides: "avis" listed as a compatible brand beside an avif major brand is
// no sequence.
TEST(IsobmffIsSequence, MajorBrandOnly) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> head;
        bool want;
    } cases[] = {
        {"avis", ftyp(20, "avis", {"avif"}), true},
        {"msf1", ftyp(20, "msf1", {"heic"}), true},
        {"hevc", ftyp(20, "hevc", {"msf1"}), true},
        {"hevx", ftyp(20, "hevx", {}), true},
        {"avif with avis compatible", ftyp(24, "avif", {"avis", "msf1"}), false},
        {"heic", ftyp(20, "heic", {"mif1"}), false},
        {"no ftyp", bytes("\0\0\0\x14moovavis\0\0\0\0"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(isobmff_is_sequence(c.head), c.want) << c.name;
}

// Reads at most kRecogniseBytes. A shorter file shrinks the buffer to what was read, and a file
// that cannot be opened gives an empty head.
std::vector<std::uint8_t> head_of(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> head(kRecogniseBytes);
    in.read(reinterpret_cast<char*>(head.data()), std::streamsize(head.size()));
    head.resize(std::size_t(in.gcount()));
    return head;
}

// Every image of the conformance folders is recognised by its content as its folder's kind.
TEST(RecogniseFileKind, ConformanceFiles) {
    namespace fs = std::filesystem;
    // The test data root comes from a build definition.
    const fs::path root = PIXMILL_TESTDATA_DIR;
    struct Case {
        const char* folder;
        FileKind want;
    } cases[] = {
        {"png-pngsuite", FileKind::Png},
        {"png-apng", FileKind::Png},
        {"png-metadata", FileKind::Png},
        {"jpeg-exif-orientation", FileKind::Jpeg},
        {"jpeg-exif-camera", FileKind::Jpeg},
        {"webp", FileKind::WebP},
        {"gif", FileKind::Gif},
        {"tiff", FileKind::Tiff},
        {"bmp-bmpsuite/g", FileKind::Bmp},
        {"avif", FileKind::Avif},
        {"heif", FileKind::Heif},
    };
    for (const auto& c : cases) {
        int seen = 0;
        // directory_iterator throws if the folder is missing, which fails the test.
        for (const auto& entry : fs::directory_iterator(root / c.folder)) {
            const auto ext = entry.path().extension().string();
            const auto name = entry.path().filename().string();
            // The comparison is case-sensitive, so ".HEIC" needs its own entry.
            static const std::set<std::string> images = {".png",   ".jpg",  ".webp", ".gif",
                                                         ".tif",   ".tiff", ".bmp",  ".avif",
                                                         ".avifs", ".heic", ".HEIC", ".heif"};
            // Names beginning with "xs", "xcr" or "xlf" are left out along with files of other
            // extensions.
            if (!images.count(ext) || name.starts_with("xs") || name.starts_with("xcr") ||
                name.starts_with("xlf"))
                continue;
            // PNGs beside other kinds are reference pictures.
            if (c.want != FileKind::Png && ext == ".png") continue;
            ++seen;
            EXPECT_EQ(recognise_file_kind(head_of(entry.path())), c.want) << entry.path();
        }
        // Stops a folder whose files were all filtered out from passing without checking anything.
        EXPECT_GT(seen, 0) << c.folder;
    }
}

}  // namespace
}  // namespace pixmill
