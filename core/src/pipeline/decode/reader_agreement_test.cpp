// What the common readers read, we read the same: run-length BMPs as ImageMagick reads them, and
// WebP files as dwebp reads them, made with the formats' own tools and edited byte by byte.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/src/metadata/test_support.h"
#include "core/src/pipeline/decode/decode.h"
#include "core/src/pipeline/decode/test_images.h"
#include "core/src/testing/bytes_test_support.h"

namespace pixmill {
namespace {

namespace fs = std::filesystem;
using namespace pixmill::testing;

// The ImageMagick command that both writes the reference run-length BMPs and reads files back as
// raw pixels; each test that runs it first checks it with have_tool.
const char* kMagick = "convert-im6.q16";

// A BMP with a BITMAPINFOHEADER, a palette of |colours| entries (entry i is grey 10 * i) and
// |pixels| as its data; a negative |height| stores the rows top-down.
Bytes rle_bmp(int width, int height, std::uint32_t compression, std::uint32_t colours, const Bytes& pixels) {
    // The file header takes 14 bytes, the info header 40, and each palette entry 4 (blue, green,
    // red, reserved). With the 8 colours the tests use, the pixel data starts at 14 + 40 + 32 =
    // 86.
    const std::uint32_t offset = 14 + 40 + 4 * colours;
    Bytes b(offset);
    b[0] = 'B', b[1] = 'M';
    // The size at offset 2 covers the headers, the palette and the pixel bytes together.
    set_le(b, 2, offset + std::uint32_t(pixels.size()), 4);
    set_le(b, 10, offset, 4);
    set_le(b, 14, 40, 4);
    set_le(b, 18, std::uint32_t(width), 4);
    // A negative height cast to uint32 keeps its two's-complement bits, so -2 is stored as
    // 0xFFFFFFFE, which readers take as 2 rows stored top-down.
    set_le(b, 22, std::uint32_t(height), 4);
    set_le(b, 26, 1, 2);
    // Compression 2 (RLE4) needs 4 bits per pixel, and compression 1 (RLE8) needs 8.
    set_le(b, 28, compression == 2 ? 4 : 8, 2);
    set_le(b, 30, compression, 4);
    // Offset 46 is the count of palette colours used, so indexes from 0 to colours - 1 are valid.
    set_le(b, 46, colours, 4);
    for (std::uint32_t i = 0; i < colours; ++i)
        for (int c = 0; c < 3; ++c) b[54 + 4 * i + std::uint32_t(c)] = std::uint8_t(10 * i);
    b.insert(b.end(), pixels.begin(), pixels.end());
    return b;
}

// The decoded picture as palette indexes, top row first ('.' where nothing was written).
std::string indexes(const Image& image) {
    // The palette index comes back from red / 10, since entry i is grey 10 * i: red 30 gives '3'.
    // Rows are joined by '/'.
    std::string out;
    for (std::uint32_t y = 0; y < image.height(); ++y) {
        if (y) out += '/';
        for (std::uint32_t x = 0; x < image.width(); ++x) {
            const std::uint8_t* p = image.row(y) + 4 * x;
            // A reader that leaves a pixel untouched leaves its alpha at 0, so '.' marks a pixel
            // that no run or absolute run reached.
            out += p[3] == 0 ? '.' : char('0' + p[0] / 10);
        }
    }
    return out;
}

// Runs past a row's end are dropped, as ImageMagick's and Pillow's readers drop them, and a
// delta or a row past the last ends the picture; what ends before the last row is damage.
TEST(BmpRunLength, ClippedAsTheCommonReadersClip) {
    // In RLE data a pair (n, i) is a run of n copies of index i. The escape 0 0 ends a line, 0 1
    // ends the picture, 0 2 dx dy moves by a delta, and 0 n with n ≥ 3 is n literal indexes padded
    // to an even byte count. Rows are stored bottom-up when the height is positive. Take "a run
    // past the width, then more": the bottom row gets 11 and then one 2 of the run of five. The
    // run of 3 finds the row full and is dropped. After 0 0 the top row gets 444, giving
    // "444/112".
    struct Case {
        const char* name;
        int height;
        std::uint32_t compression;
        Bytes data;
        const char* want;  // pixels, or the error text
    } cases[] = {
        {"rows of exactly the width", 2, 1, {3, 1, 0, 0, 3, 2, 0, 0, 0, 1}, "222/111"},
        // ImageMagick codes the row's padding too: 4 pixels for a width of 3.
        {"runs over the padding", 2, 1, {4, 1, 0, 0, 4, 2, 0, 0, 0, 1}, "222/111"},
        {"a run past the width, then more", 2, 1, {2, 1, 5, 2, 1, 3, 0, 0, 3, 4, 0, 1}, "444/112"},
        {"an absolute run past the width", 2, 1, {0, 5, 1, 2, 3, 4, 5, 0, 0, 0, 3, 6, 0, 1}, "666/123"},
        {"a delta past the width", 2, 1, {1, 1, 0, 2, 9, 0, 2, 2, 0, 0, 3, 3, 0, 1}, "333/1.."},
        {"a delta past the last row ends the picture", 2, 1, {3, 1, 0, 2, 0, 5, 7, 7}, ".../111"},
        {"the last row's end of line ends the picture", 2, 1, {3, 1, 0, 0, 3, 2, 0, 0, 9, 9}, "222/111"},
        {"an early end of the picture", 2, 1, {2, 1, 0, 1}, ".../11."},
        {"top-down rows", -2, 1, {3, 1, 0, 0, 3, 2, 0, 1}, "111/222"},
        {"RLE4 runs and a padded absolute run",
         2,
         2,
         {5, 0x12, 0, 0, 0, 5, 0x34, 0x56, 0x70, 0, 0, 1},
         "345/121"},
        {"data ending before the last row", 2, 1, {3, 1, 0, 0, 2, 2}, "BMP pixel data is cut short"},
        {"an index beyond the palette", 2, 1, {3, 9, 0, 1}, "BMP palette index out of range"},
    };
    for (const Case& c : cases) {
        // Every case is 3 pixels wide with 8 palette entries, so index 9 in the last case lies
        // beyond the palette.
        TempFile file(rle_bmp(3, c.height, c.compression, 8, c.data), ".bmp");
        auto got = decode_image(file.path(), FileKind::Bmp, 1);
        // A success is compared as an index string and a failure as error text. A case that
        // expects pixels but gets an error fails, because the error text never matches a pixel
        // string, and the reverse holds too.
        if (got) {
            EXPECT_EQ(indexes(got->image), c.want) << c.name;
        } else {
            EXPECT_EQ(got.error().text, c.want) << c.name;
        }
    }
}

// Asks ImageMagick for 8-bit RGBA on standard output. A non-zero exit gives nullopt, and callers
// then fail their size check.
std::optional<Bytes> magick_rgba(const fs::path& file) {
    const auto result = run_command(std::string(kMagick) + " " + quoted(file) + " -depth 8 rgba:-", false);
    if (result.status != 0) return std::nullopt;
    return Bytes(result.output.begin(), result.output.end());
}

// Run-length BMPs written by ImageMagick, and the suite's run-length files, give ImageMagick's
// pixels wherever we write one (where a delta skips, the suite's reference shows transparency,
// ImageMagick palette entry 0). Only badrleter's deltas past a row's end, which ImageMagick
// carries into the next row, are left out.
TEST(BmpRunLength, PixelsAsImageMagickReadsThem) {
    // An ASSERT rather than a skip, so a machine without ImageMagick fails this test.
    ASSERT_TRUE(have_tool(kMagick)) << "scripts/install-deps installs ImageMagick";
    TempDir dir;
    std::vector<fs::path> files;
    struct Made {
        const char* name;
        const char* source;
        const char* options;
    } made[] = {
        {"rle8-photo.bmp", "jpeg-exif-camera/Canon_40D.jpg", "-resize 127x -colors 256"},
        {"rle8-odd.bmp", "png-pngsuite/basn2c08.png", "-resize 33x7! -colors 200"},
        {"rle4.bmp", "png-pngsuite/basn2c08.png", "-resize 31x9! -colors 16"},
    };
    for (const Made& m : made) {
        const fs::path out = dir / m.name;
        // The command's status is not checked here; the existence check below is what catches a
        // failed conversion.
        run_command(std::string(kMagick) + " " + quoted(testdata(m.source)) + " " + m.options +
                    " -compress RLE bmp3:" + quoted(out));
        ASSERT_TRUE(fs::exists(out)) << m.name;
        files.push_back(out);
    }
    // Reference run-length files from the BMP suite, some of them damaged, all of which the
    // decoder must accept.
    for (const char* f : {"g/pal8rle", "g/pal4rle", "q/pal8rletrns", "q/pal4rletrns", "b/badrle", "b/badrle4",
                          "b/badrlebis", "b/badrle4bis", "b/rletopdown"})
        files.push_back(testdata(std::string("bmp-bmpsuite/") + f + ".bmp"));
    for (const fs::path& file : files) {
        auto got = decode_image(file, FileKind::Bmp, 1);
        ASSERT_TRUE(got) << file << ": " << format_convert_error(got.error());
        const auto want = magick_rgba(file);
        ASSERT_TRUE(want && want->size() == got->image.byte_size()) << file;
        int written = 0, differing = 0;
        // Pixels compare 4 bytes at a time, and only where the decoder wrote one (alpha not 0),
        // since skipped pixels are where the two readers fill in different ways.
        for (std::size_t i = 0; i < want->size(); i += 4) {
            const std::uint8_t* p = got->image.data() + i;
            if (p[3] == 0) continue;
            ++written;
            if (std::memcmp(p, want->data() + i, 4) != 0) ++differing;
        }
        EXPECT_EQ(differing, 0) << file;
        // More than a quarter of the pixels must be written (bytes / 4 gives pixels, / 4 again a
        // quarter), so a decode that writes almost nothing cannot pass by comparing nothing.
        EXPECT_GT(written, int(want->size() / 4 / 4)) << file;
    }
}

// --- WebP -----------------------------------------------------------------------------------

struct Chunk {
    // The four-character chunk name, taken from the file's bytes as they are.
    std::string fourcc;
    std::size_t at;  // of its header
    // The size read from the chunk header, which an edit may have made disagree with the bytes
    // that follow.
    std::uint32_t size;
};

// Chunks start after the 12-byte RIFF header. Each one has an 8-byte header (name, then a
// little-endian size) and a body padded to an even length, so a chunk of size 5 at offset 12 puts
// the next at 12 + 8 + 5 + 1 = 26. The walk stops when fewer than 8 bytes remain and does not
// check sizes against the file's length.
std::vector<Chunk> chunks_of(const Bytes& webp) {
    std::vector<Chunk> out;
    for (std::size_t at = 12; at + 8 <= webp.size();) {
        Chunk c{std::string(webp.begin() + long(at), webp.begin() + long(at) + 4), at,
                std::uint32_t(webp[at + 4] | webp[at + 5] << 8 | webp[at + 6] << 16 |
                              std::uint32_t(webp[at + 7]) << 24)};
        out.push_back(c);
        at += 8 + std::size_t(c.size) + (c.size & 1);
    }
    return out;
}

// The little-endian RIFF size at offset 4, which counts the bytes after the first 8.
std::uint32_t riff_size(const Bytes& webp) {
    return webp[4] | webp[5] << 8 | webp[6] << 16 | std::uint32_t(webp[7]) << 24;
}

// Returns the first lossy or lossless image chunk, or the last chunk when neither is there.
const Chunk& image_chunk(const std::vector<Chunk>& chunks) {
    for (const Chunk& c : chunks)
        if (c.fourcc == "VP8 " || c.fourcc == "VP8L") return c;
    return chunks.back();
}

// Every file of cwebp and webpmux, and each byte edit of one, is decoded when dwebp decodes it,
// to dwebp's pixels, and refused when dwebp refuses it.
TEST(WebpAgainstDwebp, ContainerEditsHaveDwebpsOutcome) {
    // Every tool is required, and a missing one fails the test rather than skipping it.
    ASSERT_TRUE(have_tool("cwebp") && have_tool("webpmux") && have_tool("dwebp") && have_tool(kMagick))
        << "scripts/install-deps installs the WebP tools and ImageMagick";
    TempDir dir;
    const fs::path png = dir / "source.png", alpha_png = dir / "alpha.png";
    run_command(std::string(kMagick) + " " + quoted(testdata("jpeg-exif-camera/Canon_40D.jpg")) +
                " -resize 120x80! " + quoted(png));
    // The photo becomes 120x80 with a gradient copied in as its opacity, so the lossy-alpha base
    // carries an alpha channel.
    run_command(std::string(kMagick) + " " + quoted(png) + " \\( -size 120x80 gradient: \\) -alpha off " +
                "-compose copy_opacity -composite " + quoted(alpha_png));
    // A little-endian TIFF header (II, 42, first directory at 8) followed by a directory of 0
    // entries and a next offset of 0: the smallest Exif body webpmux can attach.
    write_file(dir / "exif.bin", Bytes{'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    struct Base {
        const char* name;
        std::string command;
    } bases[] = {
        {"lossy", "cwebp -quiet -q 80 " + quoted(png)},
        {"lossless", "cwebp -quiet -lossless " + quoted(png)},
        {"lossy-alpha", "cwebp -quiet -q 70 " + quoted(alpha_png)},
        {"lossless-exif", ""},
        {"lossy-exif", ""},
    };
    // Bases with an empty command are made by webpmux from an earlier base's output. Lossless and
    // lossy-alpha must therefore come before the two Exif bases in the list.
    for (Base& b : bases) {
        const fs::path out = dir / (std::string(b.name) + ".webp");
        if (b.command.empty()) {
            const std::string from = std::string(b.name).starts_with("lossless") ? "lossless" : "lossy-alpha";
            run_command("webpmux -set exif " + quoted(dir / "exif.bin") + " " +
                        quoted(dir / (from + ".webp")) + " -o " + quoted(out));
        } else {
            run_command(b.command + " -o " + quoted(out));
        }
        ASSERT_TRUE(fs::exists(out)) << b.name;
    }

    using Edit = std::function<Bytes(Bytes)>;
    // Changes only the declared RIFF size and leaves the chunks as they are. Adding 8 makes the
    // size count the RIFF header too, which gives the whole file's length.
    const auto with_riff = [](Bytes w, std::int64_t delta) {
        set_le(w, 4, std::uint32_t(std::int64_t(riff_size(w)) + delta), 4);
        return w;
    };
    // The inserted chunk has a 5-byte body "hello" and one pad byte, 4 + 4 + 5 + 1 = 14 bytes in
    // all. It goes in at the image chunk's header, and the RIFF size grows by the same 14 so that
    // only the chunk's name is unusual.
    const auto insert_before_image = [&](std::string fourcc) {
        return [=](Bytes w) {
            const Chunk img = image_chunk(chunks_of(w));
            Bytes chunk(fourcc.begin(), fourcc.end());
            chunk.insert(chunk.end(), {5, 0, 0, 0, 'h', 'e', 'l', 'l', 'o', 0});
            w.insert(w.begin() + long(img.at), chunk.begin(), chunk.end());
            return with_riff(w, std::int64_t(chunk.size()));
        };
    };
    // Changes only the image chunk's declared size, leaving its bytes and the RIFF size as they
    // were.
    const auto image_size = [](std::int64_t delta) {
        return [=](Bytes w) {
            const Chunk img = image_chunk(chunks_of(w));
            set_le(w, img.at + 4, std::uint32_t(std::int64_t(img.size) + delta), 4);
            return w;
        };
    };
    struct Case {
        const char* name;
        Edit edit;
    } edits[] = {
        {"as made", [](Bytes w) { return w; }},
        {"trailing bytes",
         [](Bytes w) {
             w.insert(w.end(), 100, 0x5A);
             return w;
         }},
        {"RIFF size 1 more", [&](Bytes w) { return with_riff(w, 1); }},
        {"RIFF size 100 more", [&](Bytes w) { return with_riff(w, 100); }},
        {"RIFF size 2 less", [&](Bytes w) { return with_riff(w, -2); }},
        {"RIFF size of the whole file", [&](Bytes w) { return with_riff(w, 8); }},
        {"a chunk named by zeros before the image", insert_before_image(std::string(4, '\0'))},
        {"a chunk named by control bytes before the image", insert_before_image("a\x01\x02z")},
        {"an unknown chunk before the image", insert_before_image("JUNK")},
        {"image chunk size 8 less", image_size(-8)},
        {"image chunk size 64 less", image_size(-64)},
        {"image chunk size 10 more", image_size(10)},
        {"image chunk odd, its padding missing",
         [&](Bytes w) {
             const Chunk img = image_chunk(chunks_of(w));
             // Applies only when the image chunk ends exactly at the end of the file; any other
             // file is returned unedited.
             if (img.at + 8 + img.size + (img.size & 1) != w.size()) return w;
             // The declared size grows by one, and one zero byte is appended as that extra body
             // byte, with no pad byte after it. When the original size was even, the new odd size
             // is left without its padding.
             w = image_size(1)(w);
             w.push_back(0);
             return with_riff(w, 1);
         }},
        {"cut in half",
         [](Bytes w) {
             // Cuts through the image data, and for small files possibly through the chunk headers
             // as well.
             w.resize(w.size() / 2);
             return w;
         }},
    };
    // 5 bases times 14 edits give 70 decodes, each counted as either decoded or refused.
    int decoded = 0, refused = 0;
    for (const Base& b : bases) {
        const Bytes original = read_file(dir / (std::string(b.name) + ".webp"));
        for (const Case& e : edits) {
            const std::string name = std::string(b.name) + ", " + e.name;
            const fs::path file = dir / "edited.webp", pam = dir / "dwebp.pam";
            write_file(file, e.edit(original));
            // Removing the old output means dwebp's result cannot come from an earlier case.
            fs::remove(pam);
            const bool dwebp =
                run_command("dwebp -quiet " + quoted(file) + " -pam -o " + quoted(pam)).status == 0;
            auto got = decode_image(file, FileKind::WebP, 1);
            // Our decoder and dwebp must agree on whether the file is readable at all. On a
            // mismatch the message carries our error.
            ASSERT_EQ(bool(got), dwebp) << name << (got ? "" : ": " + format_convert_error(got.error()));
            if (!got) {
                // A refusal must be a decoding error, not some other kind of failure.
                EXPECT_EQ(got.error().kind, ConvertError::Kind::Decode) << name;
                ++refused;
                continue;
            }
            // dwebp's PAM is read through ImageMagick into the same RGBA layout, so the pixels
            // must be identical byte for byte.
            const auto want = magick_rgba(pam);
            ASSERT_TRUE(want && want->size() == got->image.byte_size()) << name;
            EXPECT_TRUE(std::equal(want->begin(), want->end(), got->image.data())) << name;
            ++decoded;
        }
    }
    // The edits that dwebp reads include each kind of container quirk above, and so do those
    // it refuses.
    EXPECT_GE(decoded, 30);
    EXPECT_GE(refused, 20);
}

}  // namespace
}  // namespace pixmill
