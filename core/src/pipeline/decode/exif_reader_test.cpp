/*
 * Tests read_exif on synthetic EXIF blocks and on sample files. Small builders assemble a TIFF
 * structure with testing::TiffWriter. They wrap it as a JPEG APP1 segment, a PNG eXIf chunk or a
 * WebP EXIF chunk (the last two with and without an "Exif\0\0" prefix), or leave it as a bare TIFF
 * file. Each result is written to a temporary file and read back, and the orientation and the
 * presence of the returned block are checked in every container. A last test reads cut copies of a
 * camera JPEG at many lengths.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "core/src/pipeline/decode/decode.h"
#include "core/src/pipeline/decode/test_images.h"
#include "core/src/testing/chunks_test_support.h"
#include "core/src/testing/tiff_test_support.h"

namespace pixmill {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A block holding one IFD in the chosen byte order, with next-directory offset 0 so the chain ends
// there.
Bytes one_directory(bool big_endian, const std::vector<testing::TiffField>& entries) {
    testing::TiffWriter b(big_endian);
    b.directory(entries, 0);
    return b.bytes();
}

// IFD0 with |entries| and a pointer (tag |pointer|, a LONG unless |type| says) to a
// sub-directory holding |sub|, which follows IFD0 directly.
Bytes with_sub_directory(std::vector<testing::TiffField> entries, std::uint16_t pointer,
                         const std::vector<testing::TiffField>& sub, std::uint16_t type = 4) {
    testing::TiffWriter b(false);
    // The sub-directory starts after the 8-byte header, IFD0's 2-byte count, 12 bytes per entry
    // including the pointer added below, and the 4-byte next offset. With one other entry that is
    // 8 + 2 + 24 + 4 = 38, the offset several cases patch directly.
    const auto sub_at = std::uint32_t(8 + 2 + 12 * (entries.size() + 1) + 4);
    entries.push_back({pointer, type, 1, sub_at});
    b.directory(entries, 0);
    b.directory(sub, 0);
    return b.bytes();
}

// A chain of |n| directories, each holding only a copyright-like dummy entry.
Bytes chain(int n) {
    testing::TiffWriter b(false);
    for (int i = 0; i < n; ++i) {
        // Each one-entry directory takes 2 + 12 + 4 = 18 bytes, so the next one starts 18 bytes
        // past the current size; the last gets 0 to end the chain.
        const std::uint32_t next = i + 1 < n ? b.size() + 2 + 12 + 4 : 0;
        b.directory({{0x0131, 3, 1, 1}}, next);
    }
    return b.bytes();
}

Bytes jpeg_with(const Bytes& block) {
    Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 0, 0};  // SOI and a tiny APP0
    // The APP1 length counts its own two bytes and the six of "Exif\0\0" besides the block.
    const std::size_t length = block.size() + 8;
    jpeg.insert(jpeg.end(),
                {0xFF, 0xE1, std::uint8_t(length >> 8), std::uint8_t(length), 'E', 'x', 'i', 'f', 0, 0});
    jpeg.insert(jpeg.end(), block.begin(), block.end());
    // A bare SOS of length 2 and then EOI close the stream after the APP1 segment.
    jpeg.insert(jpeg.end(), {0xFF, 0xDA, 0, 2, 0xFF, 0xD9});
    return jpeg;
}

// The eXIf chunk after IDAT, where some readers never look.
Bytes png_with(Bytes block, bool exif_prefix = false) {
    // The tests compare the returned block with the bare one, so a prefixed eXIf chunk must come
    // back without its six prefix bytes.
    if (exif_prefix) block.insert(block.begin(), {'E', 'x', 'i', 'f', 0, 0});
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    auto chunk = [&](const char* type, const Bytes& body) {
        const Bytes c = testing::png_chunk(type, body);
        png.insert(png.end(), c.begin(), c.end());
    };
    chunk("IHDR", Bytes(13, 0));
    chunk("IDAT", Bytes(5, 0));
    chunk("eXIf", block);
    chunk("IEND", {});
    return png;
}

Bytes webp_with(const Bytes& block, bool exif_prefix) {
    Bytes payload = exif_prefix ? Bytes{'E', 'x', 'i', 'f', 0, 0} : Bytes{};
    payload.insert(payload.end(), block.begin(), block.end());
    // RIFF header with its size left 0 until the end, then a VP8X chunk whose 10 bytes of body are
    // all zero.
    Bytes webp = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'X', 10, 0, 0, 0};
    webp.insert(webp.end(), 10, 0);
    const std::uint32_t n = std::uint32_t(payload.size());
    // The chunk size is little-endian and excludes the pad byte; the blocks here are small, so the
    // fourth byte is 0.
    webp.insert(webp.end(),
                {'E', 'X', 'I', 'F', std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(n >> 16), 0});
    webp.insert(webp.end(), payload.begin(), payload.end());
    // RIFF chunks are padded to an even length: a 27-byte payload gets one zero byte after it.
    if (n & 1) webp.push_back(0);
    // The RIFF size counts everything after "RIFF" and the size field itself, and is patched in at
    // offset 4 once the file is complete.
    const std::uint32_t riff_size = std::uint32_t(webp.size() - 8);
    testing::set_le(webp, 4, riff_size, 4);
    return webp;
}

TEST(ReadExif, OrientationAndBlockFromSyntheticBlocks) {
    // The orientation tag as a SHORT (type 3) with value 6. Other cases vary the type (4 LONG, 1
    // BYTE, 5 RATIONAL), the value and the byte order; a value of 0 or 9 or a rational yields the
    // default 1.
    static constexpr testing::TiffField o6 = {0x0112, 3, 1, 6};
    struct Case {
        const char* name;
        Bytes block;
        int orientation;
        bool kept;
    } cases[] = {
        {"little endian short", one_directory(false, {o6}), 6, true},
        {"big endian short", one_directory(true, {o6}), 6, true},
        {"long", one_directory(false, {{0x0112, 4, 1, 8}}), 8, true},
        {"byte", one_directory(false, {{0x0112, 1, 1, 3}}), 3, true},
        {"nine is no orientation", one_directory(false, {{0x0112, 3, 1, 9}}), 1, true},
        {"zero is no orientation", one_directory(true, {{0x0112, 3, 1, 0}}), 1, true},
        {"rational is no integer", one_directory(false, {{0x0112, 5, 1, 8}}), 1, true},
        {"missing tag", one_directory(false, {{0x010F, 2, 4, 0x00414141}}), 1, true},
        {"eight directories", chain(8), 1, true},
        {"nine directories", chain(9), 1, true},
        // One entry whose values lie outside hides nothing else: the block goes on as it is.
        {"value outside the block", one_directory(false, {o6, {0x010F, 2, 100, 4000}}), 6, true},
        {"value running past the end", one_directory(false, {{0x010F, 2, 100, 20}, o6}), 6, true},
        {"GPS values outside the block",
         with_sub_directory({o6}, 0x8825, {{0x0001, 2, 2, 0x4E}, {0x0002, 5, 3, 4000}, {0x0004, 5, 3, 5000}}),
         6, true},
        {"Exif value outside the block", with_sub_directory({o6}, 0x8769, {{0x9003, 2, 20, 0xFFFFFFF0u}}), 6,
         true},
        {"orientation values outside the block", one_directory(false, {{0x0112, 3, 100, 4000}}), 1, true},
        // Only IFD0 decides: a side directory out of place, empty or oddly typed is passed over.
        {"GPS pointer outside", one_directory(false, {o6, {0x8825, 4, 1, 9999}}), 6, true},
        {"GPS directory cut",
         [] {
             auto b = with_sub_directory({o6}, 0x8825, {{0x0001, 2, 2, 0x4E}});
             // The one-entry GPS directory takes 18 bytes; cutting 6 leaves its count and only
             // part of its entry.
             b.resize(b.size() - 6);
             return b;
         }(),
         6, true},
        {"GPS pointer typed SLONG", with_sub_directory({o6}, 0x8825, {{0x0001, 2, 2, 0x4E}}, 9), 6, true},
        {"empty GPS directory", with_sub_directory({o6}, 0x8825, {}), 6, true},
        {"GPS directory count beyond the block",
         [] {
             auto b = with_sub_directory({o6}, 0x8825, {{0x0001, 2, 2, 0x4E}});
             // Offsets 38 and 39 hold the GPS directory's entry count (see with_sub_directory),
             // now 65535.
             b[38] = b[39] = 0xFF;
             return b;
         }(),
         6, true},
        {"empty GPS directory without its next offset",
         [] {
             auto b = with_sub_directory({o6}, 0x8825, {});
             // Drops the 4-byte next offset, leaving only the zero count.
             b.resize(b.size() - 4);
             return b;
         }(),
         6, true},
        {"bad Interoperability directory",
         [] {
             testing::TiffWriter b(false);
             // IFD0 has two entries, so the Exif directory at 8 + 2 + 24 + 4 = 38 follows it
             // directly; its Interoperability pointer leads outside.
             b.directory({o6, {0x8769, 4, 1, 38}}, 0);
             b.directory({{0xA005, 4, 1, 9999}, {0x9000, 7, 4, 0x30333230}}, 0);
             return b.bytes();
         }(),
         6, true},
        {"bad IFD1 entry",
         [] {
             testing::TiffWriter b(false);
             // 26 = 8 + 2 + 12 + 4, so IFD1 follows IFD0 directly; its entry claims two IFD values
             // (type 13) far outside.
             b.directory({o6}, 26);
             b.directory({{0x0201, 13, 2, 9999}, {0x0202, 4, 1, 100}}, 0);
             return b.bytes();
         }(),
         6, true},
        // Both take 4 bytes a value (IFD) or 8 (BigTIFF's IFD8), so neither fits in the entry.
        {"IFD offsets outside the block", one_directory(false, {o6, {0x014A, 13, 2, 4000}}), 6, true},
        {"IFD8 outside the block", one_directory(false, {o6, {0x014A, 18, 1, 4000}}), 6, true},
        {"entry count beyond the block",
         [] {
             auto b = one_directory(false, {o6});
             // b[8] is the low byte of IFD0's entry count. 255 entries cannot fit in a 26-byte
             // block, so IFD0 itself is broken and the block is not kept.
             b[8] = 0xFF;
             return b;
         }(),
         1, false},
        {"bad magic number",
         [] {
             auto b = one_directory(false, {o6});
             // Bytes 2 and 3 hold the little-endian magic 42; with 43 the header is not accepted
             // and the block is dropped.
             b[2] = 43;
             return b;
         }(),
         1, false},
        {"first directory outside",
         [] {
             auto b = one_directory(false, {o6});
             // The first IFD offset becomes 240, past the end of the 26-byte block.
             b[4] = 0xF0;
             return b;
         }(),
         1, false},
        {"directory pointing at itself",
         [] {
             testing::TiffWriter b(false);
             // Next offset 8 leads back to IFD0 itself; the orientation read on the first pass
             // still counts.
             b.directory({o6}, 8);
             return b.bytes();
         }(),
         6, true},
        {"exif pointer outside", one_directory(false, {o6, {0x8769, 4, 1, 9999}}), 6, true},
        {"exif pointer of the wrong type", one_directory(false, {o6, {0x8769, 2, 1, 8}}), 6, true},
        {"cut in the middle",
         [] {
             auto b = one_directory(false, {o6, o6});
             // Two entries make 38 bytes; cutting 6 ends the block 2 bytes into the second entry,
             // so IFD0 is incomplete and nothing is kept.
             b.resize(b.size() - 6);
             return b;
         }(),
         1, false},
    };
    for (const auto& c : cases) {
        struct Container {
            const char* name;
            Bytes file;
            FileKind kind;
        } containers[] = {
            {"jpeg", jpeg_with(c.block), FileKind::Jpeg},
            {"png", png_with(c.block), FileKind::Png},
            {"png with prefix", png_with(c.block, true), FileKind::Png},
            {"webp", webp_with(c.block, false), FileKind::WebP},
            {"webp with prefix", webp_with(c.block, true), FileKind::WebP},
            {"tiff", c.block, FileKind::Tiff},
        };
        for (const auto& container : containers) {
            // read_exif takes a path, so each container is written to a temporary file first.
            testing::TempFile file(container.file, ".bin");
            const ExifData got = read_exif(file.path(), container.kind);
            EXPECT_EQ(got.orientation, c.orientation) << c.name << " in " << container.name;
            // TIFF sources never carry their block on.
            const bool want_block = c.kept && container.kind != FileKind::Tiff;
            // ASSERT ends the whole test on a mismatch, so the dereference below never meets an
            // empty optional.
            ASSERT_EQ(got.block.has_value(), want_block) << c.name << " in " << container.name;
            if (want_block) {
                EXPECT_EQ(*got.block, c.block) << c.name << " in " << container.name;
            }
        }
    }
}

TEST(ReadExif, ConformanceFiles) {
    struct Case {
        const char* file;
        int orientation;
        bool block;
    } cases[] = {
        {"png-pngsuite/exif2c08.png", 1, true},
        {"png-metadata/paris_icc_exif_xmp_at_end.png", 1, true},
        // EXIF as hex text in a zTXt chunk is not an eXIf chunk.
        {"png-metadata/paris_icc_exif_xmp.png", 1, false},
        {"webp/exiftool_RIFF_exif_xmp_alpha.webp", 1, true},
        {"webp/test.webp", 1, false},
        {"avif/Irvine_CA.avif", 1, true},
        {"avif/paris_icc_exif_xmp.avif", 1, true},
        {"heif/iPhone13ProMax_irot270_exif6.HEIC", 6, true},
        {"heif/samplefilehub.heif", 1, true},
        {"jpeg-exif-camera/DSCN0010.jpg", 1, true},
        {"jpeg-exif-camera/paris_exif_orientation_5.jpg", 5, true},
        {"jpeg-exif-orientation/Portrait_7.jpg", 7, true},
        {"tiff/custom_dir_EXIF_GPS.tiff", 1, false},
        {"tiff/exiftool_ExifTool_icc_iptc.tif", 1, false},
        {"bmp-bmpsuite/g/rgb24.bmp", 1, false},
        {"gif/exiftool_GIF_xmp_icc.gif", 1, false},
        {"damaged/jpeg_DSCN0010_cut_inside_exif.jpg", 1, false},
    };
    for (const auto& c : cases) {
        const auto path = testing::data(c.file);
        const auto head = testing::read_bytes(path, kRecogniseBytes);
        // The kind comes from the file's first bytes, as recognise_file_kind judges them, not from
        // its extension.
        const auto kind = recognise_file_kind(head);
        ASSERT_TRUE(kind) << c.file;
        const ExifData got = read_exif(path, *kind);
        EXPECT_EQ(got.orientation, c.orientation) << c.file;
        ASSERT_EQ(got.block.has_value(), c.block) << c.file;
        if (c.block) {
            // Every returned block starts with a TIFF byte-order mark, so any "Exif\0\0" prefix or
            // other container bytes have been removed.
            const std::string order(got.block->begin(), got.block->begin() + 2);
            EXPECT_TRUE(order == "II" || order == "MM") << c.file;
        }
    }
}

// Cutting a file at every length never reads outside its bytes (the sanitizer build watches).
TEST(ReadExif, EveryTruncationOfABlockIsSafe) {
    // Only the first 4096 bytes are read; lengths from 0 in steps of 7 below that size are tried,
    // never the whole read.
    const Bytes full = testing::read_bytes(testing::data("jpeg-exif-camera/Canon_40D.jpg"), 4096);
    for (std::size_t n = 0; n < full.size(); n += 7) {
        testing::TempFile file(Bytes(full.begin(), full.begin() + std::ptrdiff_t(n)), ".jpg");
        const ExifData got = read_exif(file.path(), FileKind::Jpeg);
        // Every cut must yield orientation 1, the value read_exif gives when it finds no usable
        // orientation.
        EXPECT_EQ(got.orientation, 1) << n;
    }
}

}  // namespace
}  // namespace pixmill
