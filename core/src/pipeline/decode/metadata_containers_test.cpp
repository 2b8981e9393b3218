// What a file carries beside its picture (profiles, EXIF, XMP, text, other writers' data) never
// changes the picture it decodes to: each row decodes a file with metadata and compares it with
// the same picture stored plainly, and the profile and EXIF it hands on with the ones put in.
// The files are made by the formats' own tools (cwebp, webpmux, avifenc, heif-enc) or by adding
// chunks and segments to a plain file.

#include <gtest/gtest.h>
#include <tiffio.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "core/src/metadata/test_support.h"
#include "core/src/pipeline/decode/decode.h"
#include "core/src/pipeline/decode/test_images.h"
#include "core/src/testing/bytes_test_support.h"
#include "core/src/testing/chunks_test_support.h"

namespace pixmill {
namespace {

namespace fs = std::filesystem;
using namespace pixmill::testing;

// The test picture's fixed size; both dimensions are odd, and every generated file (PAM, TIFF,
// GIF) uses them.
constexpr int kWidth = 37, kHeight = 23;

// One 8-bit sample of the test picture for pixel (x, y) and channel c: red ramps from 0 at x = 0
// to 255 at x = 36, green does the same down the rows, blue mixes both coordinates, and channel 3
// is a varying alpha or a constant 255 when the picture is opaque.
std::uint8_t sample(int x, int y, int c, bool alpha) {
    switch (c) {
        case 0: return std::uint8_t(x * 255 / (kWidth - 1));
        case 1: return std::uint8_t(y * 255 / (kHeight - 1));
        case 2: return std::uint8_t((x * 7 + y * 13) & 0xFF);
        default: return alpha ? std::uint8_t(40 + (x + y) * 4) : 255;
    }
}

// A picture as a PAM file, which every tool here reads.
Bytes pam(bool alpha) {
    // The PAM header gives size, channel count, sample range and tuple type; DEPTH and TUPLTYPE
    // must agree with the number of samples written per pixel below.
    const std::string header = "P7\nWIDTH " + std::to_string(kWidth) + "\nHEIGHT " + std::to_string(kHeight) +
                               "\nDEPTH " + (alpha ? "4" : "3") + "\nMAXVAL 255\nTUPLTYPE " +
                               (alpha ? "RGB_ALPHA" : "RGB") + "\nENDHDR\n";
    Bytes out(header.begin(), header.end());
    // Samples are written row by row with channels interleaved, which matches the PAM layout the
    // header declares.
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            for (int c = 0; c < (alpha ? 4 : 3); ++c) out.push_back(sample(x, y, c, alpha));
    return out;
}

// A real sRGB profile, grown past 64 KiB by padding after its tags (its header's size follows):
// it needs several JPEG segments and is larger than the chunks a PNG reader may pass over.
const Bytes& profile() {
    // Built once and shared by every test, so each file that carries a profile carries
    // byte-for-byte the same one that check() compares against.
    static const Bytes icc = [] {
        Bytes p = jpeg_icc(read_file(testdata("jpeg-exif-camera/Canon_40D.jpg"))).value_or(Bytes{});
        // A profile shorter than the 128-byte ICC header plus its 4-byte tag count cannot be
        // padded and patched, so an empty profile is returned; SetUpTestSuite then fails its size
        // assertion.
        if (p.size() < 132) return Bytes{};
        // Bytes that do not compress, so that a PNG's compressed chunk is large too.
        std::uint32_t state = 12345;
        // Grows the profile one byte at a time, so it stops at exactly 100003 bytes: above 65536
        // and odd in size.
        while (p.size() < 100'003) {
            // A linear congruential step; its high bits are taken as padding so the bytes look
            // random and deflate cannot shrink them.
            state = state * 1103515245u + 12345u;
            p.push_back(std::uint8_t(state >> 23));
        }
        // The first four header bytes hold the profile size big-endian; for 100003 (0x0186A3) they
        // become 00 01 86 A3.
        p[0] = 0, p[1] = std::uint8_t(p.size() >> 16), p[2] = std::uint8_t(p.size() >> 8),
        p[3] = std::uint8_t(p.size());
        return p;
    }();
    return icc;
}

// A big-endian EXIF block: IFD0 with Make, Model and an orientation of 1.
const Bytes& exif_block() {
    static const Bytes block = [] {
        // TIFF header: "MM" for big-endian, the magic 42, IFD0 at offset 8, and an IFD0 count of
        // three entries.
        Bytes b = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 3};
        // Appends one 12-byte IFD entry: tag, type, count, then the value or the offset where the
        // value lies.
        const auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t count,
                               std::uint32_t value) {
            b.push_back(std::uint8_t(tag >> 8)), b.push_back(std::uint8_t(tag));
            b.push_back(std::uint8_t(type >> 8)), b.push_back(std::uint8_t(type));
            put_be32(b, count);
            put_be32(b, value);
        };
        // Offset of the strings: IFD0 starts at 8, then a 2-byte entry count, three 12-byte
        // entries and the 4-byte next-IFD offset, giving 50; Model's string follows at 58.
        const std::uint32_t strings = 8 + 2 + 3 * 12 + 4;
        // Type 2 is ASCII; a count of 8 covers seven letters and the terminating NUL.
        entry(0x010F, 2, 8, strings);
        entry(0x0110, 2, 8, strings + 8);
        // A SHORT of 1 sits in the first two bytes of the value field in big-endian order, so the
        // field holds 00 01 00 00.
        entry(0x0112, 3, 1, 1u << 16);
        // A next-IFD offset of zero ends the chain after IFD0.
        put_be32(b, 0);
        // Copies eight bytes of each literal, its NUL included, so the strings fill exactly the
        // counts declared above.
        for (const char* s : {"Pixmill", "Tester1"}) b.insert(b.end(), s, s + 8);
        return b;
    }();
    return block;
}

const std::string kXmp =
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
    "<rdf:Description xmlns:dc=\"http://purl.org/dc/elements/1.1/\" dc:format=\"image/webp\"/></rdf:RDF>"
    "</x:xmpmeta>";

void run(const std::string& command) {
    const auto result = run_command(command);
    // A failing command stops only this helper; the failure message carries the command and its
    // output.
    ASSERT_EQ(result.status, 0) << command << "\n" << result.output;
}

// --- PNG chunks ---

Bytes zlib_compress(ByteSpan data) {
    // compressBound gives zlib's worst-case size, so the buffer is big enough; it is then cut to
    // the length compress reports.
    uLongf size = compressBound(uLong(data.size()));
    Bytes out(size);
    compress(out.data(), &size, data.data(), uLong(data.size()));
    out.resize(size);
    return out;
}

Bytes iccp_chunk() {
    // iCCP layout: a profile name, its NUL terminator, and compression method 0 (deflate),
    // followed by the zlib stream.
    Bytes data = {'s', 'R', 'G', 'B', 0, 0};
    const Bytes z = zlib_compress(profile());
    data.insert(data.end(), z.begin(), z.end());
    return png_chunk("iCCP", data);
}

Bytes text_chunks() {
    Bytes out;
    // tEXt holds a keyword, a NUL and uncompressed Latin-1 text.
    const std::string text = std::string("Comment") + '\0' + "made by a test";
    const Bytes t(text.begin(), text.end());
    Bytes more = png_chunk("tEXt", t);
    out.insert(out.end(), more.begin(), more.end());
    // zTXt: keyword "Title", its NUL, method 0, then 2000 deflated bytes, so the reader meets a
    // chunk whose text expands well beyond its stored size.
    Bytes ztxt = {'T', 'i', 't', 'l', 'e', 0, 0};
    const Bytes z = zlib_compress(Bytes(2000, 'z'));
    ztxt.insert(ztxt.end(), z.begin(), z.end());
    more = png_chunk("zTXt", ztxt);
    out.insert(out.end(), more.begin(), more.end());
    // iTXt carrying XMP under its usual keyword; the five NULs are the keyword terminator, a
    // compression flag of 0, method 0, an empty language tag and an empty translated keyword.
    std::string itxt = std::string("XML:com.adobe.xmp") + '\0' + '\0' + '\0' + '\0' + '\0' + kXmp;
    more = png_chunk("iTXt", Bytes(itxt.begin(), itxt.end()));
    out.insert(out.end(), more.begin(), more.end());
    return out;
}

// Chunks a reader could take as a reason to change the pixels: gamma, chromaticities, sRGB
// intent, physical size, time, significant bits; none may.
Bytes colour_chunks() {
    Bytes out;
    const auto add = [&](const char* type, Bytes data) {
        const Bytes c = png_chunk(type, data);
        out.insert(out.end(), c.begin(), c.end());
    };
    add("gAMA", {0, 0, 0x5B, 0x8F});  // 1 / 2.8
    Bytes chrm;
    for (std::uint32_t v : {31270u, 32900u, 64000u, 33000u, 30000u, 60000u, 15000u, 6000u}) put_be32(chrm, v);
    add("cHRM", chrm);
    // The single byte is the rendering intent.
    add("sRGB", {3});
    Bytes phys;
    // Two 4-byte pixel densities followed by a unit byte; 1 means per metre in PNG.
    put_be32(phys, 11811), put_be32(phys, 11811), phys.push_back(1);
    add("pHYs", phys);
    add("tIME", {0x07, 0xEA, 12, 16, 14, 0, 0});
    add("sBIT", {5, 6, 5, 4});
    return out;
}

// |png| with |before| inserted before its first IDAT and |after| before its IEND.
Bytes png_with(const Bytes& png, const Bytes& before, const Bytes& after) {
    // Chunks start after the 8-byte signature, so an offset of 0 can stand for "not found" in
    // first_idat and iend.
    std::size_t at = 8, first_idat = 0, iend = 0;
    while (at + 12 <= png.size()) {
        const std::uint32_t length =
            std::uint32_t(png[at]) << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3];
        const std::string type(png.begin() + std::ptrdiff_t(at + 4), png.begin() + std::ptrdiff_t(at + 8));
        if (type == "IDAT" && !first_idat) first_idat = at;
        if (type == "IEND") iend = at;
        // Each chunk takes 12 bytes besides its data: 4 for the length, 4 for the type and 4 for
        // the CRC.
        at += 12 + length;
    }
    // The insert positions below depend on both chunks having been found.
    EXPECT_TRUE(first_idat && iend);
    Bytes out(png.begin(), png.begin() + std::ptrdiff_t(first_idat));
    out.insert(out.end(), before.begin(), before.end());
    // Everything from the first IDAT up to IEND is copied unchanged, so |after| lands behind all
    // image data and any chunks that follow it.
    out.insert(out.end(), png.begin() + std::ptrdiff_t(first_idat), png.begin() + std::ptrdiff_t(iend));
    out.insert(out.end(), after.begin(), after.end());
    out.insert(out.end(), png.begin() + std::ptrdiff_t(iend), png.end());
    return out;
}

// --- JPEG segments ---

Bytes jpeg_segment(std::uint8_t marker, const std::string& prefix, ByteSpan data) {
    Bytes out = {0xFF, marker};
    // A JPEG segment length counts its own two bytes and the payload but not the marker, and must
    // fit in 16 bits.
    const std::size_t length = 2 + prefix.size() + data.size();
    out.push_back(std::uint8_t(length >> 8)), out.push_back(std::uint8_t(length));
    out.insert(out.end(), prefix.begin(), prefix.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// The profile in |count| APP2 chunks, with a camera's MPF and FlashPix APP2 data between them
// when |others|: only the "ICC_PROFILE" ones are the profile.
Bytes jpeg_icc_segments(int count, bool others) {
    const Bytes& icc = profile();
    // Ceiling division, so the last part may be shorter: 100003 bytes in 2 parts gives 50002 and
    // 50001; in 3 parts, 33335, 33335 and 33333.
    const std::size_t part = (icc.size() + std::size_t(count) - 1) / std::size_t(count);
    Bytes out;
    const auto add = [&](const Bytes& segment) { out.insert(out.end(), segment.begin(), segment.end()); };
    if (others) add(jpeg_segment(0xE2, std::string("MPF") + '\0', Bytes(300, 0x4D)));
    for (int i = 0; i < count; ++i) {
        const std::size_t from = std::size_t(i) * part, to = std::min(icc.size(), from + part);
        // Each part carries a 1-based sequence number and the total count after "ICC_PROFILE" and
        // its NUL; a reader must join the parts in this order.
        std::string prefix = std::string("ICC_PROFILE") + '\0' + char(i + 1) + char(count);
        add(jpeg_segment(0xE2, prefix,
                         Bytes(icc.begin() + std::ptrdiff_t(from), icc.begin() + std::ptrdiff_t(to))));
        if (others) add(jpeg_segment(0xE2, std::string("FPXR") + '\0', Bytes(200, 0x46)));
    }
    return out;
}

Bytes jpeg_with(const Bytes& jpeg, const Bytes& segments) {
    // The segments go straight after the 2-byte SOI marker, ahead of whatever APP segments the
    // encoder wrote, while the coded picture stays byte-for-byte the same.
    Bytes out(jpeg.begin(), jpeg.begin() + 2);
    out.insert(out.end(), segments.begin(), segments.end());
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

// APP1 whose payload starts "Exif" and two NULs, followed by the TIFF-structured block.
Bytes jpeg_exif_segment() { return jpeg_segment(0xE1, std::string("Exif") + '\0' + '\0', exif_block()); }

// --- WebP chunks ---

struct Chunk {
    std::string fourcc;
    Bytes data;
};

std::vector<Chunk> riff_chunks(const Bytes& webp) {
    std::vector<Chunk> chunks;
    // Chunks begin after the 12-byte "RIFF", size, "WEBP" file header.
    std::size_t at = 12;
    while (at + 8 <= webp.size()) {
        // RIFF sizes are little-endian and do not count the padding byte that follows odd-sized
        // data, hence the (size & 1) step below.
        const std::uint32_t size =
            webp[at + 4] | webp[at + 5] << 8 | webp[at + 6] << 16 | std::uint32_t(webp[at + 7]) << 24;
        chunks.push_back(
            {std::string(webp.begin() + std::ptrdiff_t(at), webp.begin() + std::ptrdiff_t(at + 4)),
             Bytes(webp.begin() + std::ptrdiff_t(at + 8), webp.begin() + std::ptrdiff_t(at + 8 + size))});
        at += 8 + size + (size & 1);
    }
    return chunks;
}

Bytes riff_file(const std::vector<Chunk>& chunks) {
    // The RIFF size covers "WEBP" as well as every chunk, so "WEBP" starts the body that is
    // measured.
    Bytes body = {'W', 'E', 'B', 'P'};
    for (const Chunk& c : chunks) {
        body.insert(body.end(), c.fourcc.begin(), c.fourcc.end());
        put_le32(body, std::uint32_t(c.data.size()));
        body.insert(body.end(), c.data.begin(), c.data.end());
        // Odd-sized data gets one zero byte of padding, which the stored size leaves out,
        // mirroring riff_chunks.
        if (c.data.size() & 1) body.push_back(0);
    }
    Bytes out = {'R', 'I', 'F', 'F'};
    put_le32(out, std::uint32_t(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// |webp| with every chunk but the header and the image moved before the image (and before the
// alpha), as some writers order them, and an unknown chunk among them.
Bytes webp_metadata_first(const Bytes& webp) {
    std::vector<Chunk> chunks = riff_chunks(webp), head, image;
    // Metadata chunks keep their relative order in head; every other chunk (ALPH, VP8, VP8L and
    // any else) keeps its order in image.
    for (Chunk& c : chunks)
        (c.fourcc == "VP8X" || c.fourcc == "ICCP" || c.fourcc == "EXIF" || c.fourcc == "XMP " ? head : image)
            .push_back(std::move(c));
    // An unknown chunk of odd size among the metadata, so a reader must skip it and its padding
    // byte.
    head.push_back({"zzzz", Bytes(3001, 7)});
    head.insert(head.end(), image.begin(), image.end());
    return riff_file(head);
}

// --- TIFF ---

Bytes tiff_file(const fs::path& path, bool alpha, bool with_metadata) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    EXPECT_TRUE(tif);
    if (!tif) return {};
    const int channels = alpha ? 4 : 3;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kWidth);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kHeight);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, channels);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    // Five rows per strip: 23 rows make four full strips and a last one of 3 rows.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 5);
    if (alpha) {
        // Unassociated alpha marks the colour samples as not premultiplied.
        const std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    if (with_metadata) {
        TIFFSetField(tif, TIFFTAG_ICCPROFILE, std::uint32_t(profile().size()), profile().data());
        TIFFSetField(tif, TIFFTAG_XMLPACKET, std::uint32_t(kXmp.size()), kXmp.data());
        // A 5000-byte description, much larger than the other tags, that a decoder must not
        // mistake for pixel data.
        TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, std::string(5000, 'd').c_str());
    }
    std::vector<std::uint8_t> row(std::size_t(kWidth * channels));
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x)
            for (int c = 0; c < channels; ++c) row[std::size_t(x * channels + c)] = sample(x, y, c, alpha);
        // Sample 0 because with contiguous planar configuration every channel of a row is written
        // in one call.
        TIFFWriteScanline(tif, row.data(), std::uint32_t(y), 0);
    }
    TIFFClose(tif);
    // The bytes are returned, but the tests only use the file left at |path|.
    return read_file(path);
}

// One comparison for check(): a name for the trace, the format to decode, the plain file and the
// same picture with metadata.
struct Carried {
    std::string name;
    FileKind kind;
    fs::path plain;
    fs::path with_metadata;
    bool has_icc;   // the file carries the test's profile
    bool has_exif;  // and its EXIF block
};

// Fixture whose suite setup makes the shared inputs once in a temporary directory: the two PNGs
// the encoders read, and the profile, EXIF and XMP files the tools embed.
class MetadataContainers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        for (const char* tool : {"cwebp", "webpmux", "avifenc", "heif-enc", "convert-im6.q16"})
            ASSERT_TRUE(have_tool(tool))
                << tool << ": scripts/install-deps installs the tools these tests use";
        // The profile must exceed 65536 bytes so a JPEG needs more than one APP2 segment to hold
        // it.
        ASSERT_GT(profile().size(), 65536u);
        dir = new TempDir;
        for (bool alpha : {false, true}) {
            const std::string a = alpha ? "alpha" : "opaque";
            write_file(*dir / (a + ".pam"), pam(alpha));
            // The plain PNGs are made from the PAMs, and cwebp, avifenc and the PNG test start
            // from them.
            run("convert-im6.q16 " + quoted(*dir / (a + ".pam")) + " " + quoted(*dir / (a + ".png")));
        }
        write_file(*dir / "profile.icc", profile());
        write_file(*dir / "exif.bin", exif_block());
        write_file(*dir / "xmp.xml", Bytes(kXmp.begin(), kXmp.end()));
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }

    // Every file of the suite lives under the shared directory, so names must differ between
    // tests.
    static fs::path path(const std::string& name) { return *dir / name; }
    static fs::path written(const std::string& name, const Bytes& bytes) {
        write_file(path(name), bytes);
        return path(name);
    }

    // The row's files decode to the same pixels, and the profile and EXIF are what was put in.
    static void check(const Carried& row) {
        SCOPED_TRACE(row.name);
        // The plain file is decoded with orientation 1, so it is the reference the metadata file
        // must match.
        const auto plain = decode_image(row.plain, row.kind, 1);
        ASSERT_TRUE(plain) << format_convert_error(plain.error());
        // The metadata file is decoded with the orientation read from its own EXIF; a misread
        // orientation would transform the pixels and fail the exact comparison.
        const ExifData exif = read_exif(row.with_metadata, row.kind);
        const auto got = decode_image(row.with_metadata, row.kind, exif.orientation);
        ASSERT_TRUE(got) << format_convert_error(got.error());
        EXPECT_EQ(got->image.width(), plain->image.width());
        EXPECT_EQ(got->image.height(), plain->image.height());
        // The difference must be zero: both files hold the same coded picture, or for AVIF and
        // HEIF the same input encoded with the same settings, so the decoders must give identical
        // pixels.
        EXPECT_EQ(max_difference(got->image, plain->image), 0);
        if (row.has_icc) {
            ASSERT_TRUE(got->icc);
            EXPECT_TRUE(*got->icc == profile()) << "profile of " << got->icc->size() << " bytes";
        } else {
            EXPECT_FALSE(got->icc);
        }
        // Every file's EXIF here gives orientation 1, and files without EXIF must read as 1 too.
        EXPECT_EQ(exif.orientation, 1);
        if (row.has_exif) {
            ASSERT_TRUE(exif.block);
            EXPECT_TRUE(*exif.block == exif_block()) << "EXIF of " << exif.block->size() << " bytes";
        } else {
            EXPECT_FALSE(exif.block);
        }
    }

    // Owned by the suite: created in SetUpTestSuite and deleted in TearDownTestSuite.
    static TempDir* dir;
};

TempDir* MetadataContainers::dir = nullptr;

TEST_F(MetadataContainers, WebP) {
    struct Base {
        const char* name;
        const char* options;
        bool alpha;
    };
    // Each base is encoded once by cwebp; every variant adds metadata to that same file, so the
    // coded image data is identical to the plain file's.
    for (const Base& base :
         {Base{"lossy", "-q 80", false}, Base{"lossy-alpha", "-q 80", true},
          Base{"lossless", "-lossless", true}, Base{"lossless-opaque", "-lossless", false}}) {
        const fs::path plain = path(std::string(base.name) + ".webp");
        run("cwebp -quiet " + std::string(base.options) + " " +
            quoted(path(base.alpha ? "alpha.png" : "opaque.png")) + " -o " + quoted(plain));
        struct Variant {
            const char* name;
            std::string mux;  // webpmux options, applied one after another
            bool icc, exif;
        };
        const std::string icc = "-set icc " + quoted(path("profile.icc"));
        const std::string exif = "-set exif " + quoted(path("exif.bin"));
        const std::string xmp = "-set xmp " + quoted(path("xmp.xml"));
        for (const Variant& v :
             {Variant{"icc", icc, true, false}, Variant{"exif", exif, false, true},
              Variant{"xmp", xmp, false, false}, Variant{"all", icc + "|" + exif + "|" + xmp, true, true}}) {
            fs::path file = plain;
            std::string steps = v.mux;
            // Runs webpmux once per '|'-separated step, each run reading the previous output; for
            // "all", lossy-all0.webp gets the profile, lossy-all1.webp adds EXIF and
            // lossy-all2.webp adds XMP and is the file checked.
            for (int step = 0; !steps.empty(); ++step) {
                const auto bar = steps.find('|');
                const fs::path next =
                    path(std::string(base.name) + "-" + v.name + std::to_string(step) + ".webp");
                run("webpmux " + steps.substr(0, bar) + " " + quoted(file) + " -o " + quoted(next));
                file = next;
                steps = bar == std::string::npos ? "" : steps.substr(bar + 1);
            }
            check({std::string(base.name) + " + " + v.name, FileKind::WebP, plain, file, v.icc, v.exif});
            // The same file checked again with its metadata chunks moved ahead of the image data
            // and an unknown chunk added.
            check({std::string(base.name) + " + " + v.name + ", metadata first", FileKind::WebP, plain,
                   written(std::string(base.name) + "-" + v.name + "-first.webp",
                           webp_metadata_first(read_file(file))),
                   v.icc, v.exif});
        }
    }
}

TEST_F(MetadataContainers, Png) {
    Bytes exif_chunk = png_chunk("eXIf", exif_block());
    Bytes icc_exif = iccp_chunk();
    icc_exif.insert(icc_exif.end(), exif_chunk.begin(), exif_chunk.end());
    for (const char* base : {"opaque", "alpha"}) {
        const fs::path plain = path(std::string(base) + ".png");
        const Bytes png = read_file(plain);
        struct Variant {
            const char* name;
            Bytes before, after;
            bool icc, exif;
        };
        // Each variant splices chunks into the same PNG, so its IDAT data stays unchanged.
        const Variant variants[] = {
            {"iCCP", iccp_chunk(), {}, true, false},
            {"eXIf before IDAT", exif_chunk, {}, false, true},
            {"eXIf after IDAT", {}, exif_chunk, false, true},
            {"text chunks", text_chunks(), text_chunks(), false, false},
            {"colour and display chunks", colour_chunks(), {}, false, false},
            {"all", icc_exif, text_chunks(), true, true},
        };
        for (const Variant& v : variants)
            check({std::string(base) + " + " + v.name, FileKind::Png, plain,
                   written(std::string(base) + "-" + v.name + ".png", png_with(png, v.before, v.after)),
                   v.icc, v.exif});
    }
}

TEST_F(MetadataContainers, Jpeg) {
    // One JPEG is encoded, and every variant only inserts segments after its SOI.
    run("convert-im6.q16 " + quoted(path("opaque.pam")) + " -quality 90 " + quoted(path("plain.jpg")));
    const fs::path plain = path("plain.jpg");
    const Bytes jpeg = read_file(plain);
    // An XMP APP1 whose packet is placed in the prefix with empty data; it shares the APP1 marker
    // with EXIF, so only the "Exif" payload may be taken as the EXIF block.
    Bytes xmp_then_exif = jpeg_segment(0xE1, std::string("http://ns.adobe.com/xap/1.0/") + '\0' + kXmp, {});
    const Bytes exif = jpeg_exif_segment();
    xmp_then_exif.insert(xmp_then_exif.end(), exif.begin(), exif.end());
    // EXIF first, then the profile split into three parts with MPF and FlashPix APP2 segments
    // around them.
    Bytes icc_and_exif = jpeg_exif_segment();
    const Bytes icc = jpeg_icc_segments(3, true);
    icc_and_exif.insert(icc_and_exif.end(), icc.begin(), icc.end());
    struct Variant {
        const char* name;
        Bytes segments;
        bool icc, exif;
    };
    const Variant variants[] = {
        {"ICC in two segments", jpeg_icc_segments(2, false), true, false},
        {"ICC in three segments beside MPF and FlashPix", jpeg_icc_segments(3, true), true, false},
        {"MPF and FlashPix alone", jpeg_segment(0xE2, std::string("MPF") + '\0', Bytes(300, 1)), false,
         false},
        {"EXIF", jpeg_exif_segment(), false, true},
        {"XMP before EXIF", xmp_then_exif, false, true},
        {"EXIF and ICC", icc_and_exif, true, true},
    };
    for (const Variant& v : variants)
        check({v.name, FileKind::Jpeg, plain,
               written(std::string(v.name) + ".jpg", jpeg_with(jpeg, v.segments)), v.icc, v.exif});
}

TEST_F(MetadataContainers, Tiff) {
    for (bool alpha : {false, true}) {
        const std::string a = alpha ? "alpha" : "opaque";
        // Both TIFFs are written by libtiff from the same samples; only the second carries the
        // profile, XMP and long description.
        const fs::path plain = path(a + ".tif"), with = path(a + "-icc.tif");
        tiff_file(plain, alpha, false);
        tiff_file(with, alpha, true);
        // A TIFF's EXIF is read for its orientation only.
        check({a + " + ICC, XMP and a long description", FileKind::Tiff, plain, with, true, false});
    }
}

TEST_F(MetadataContainers, Gif) {
    // A single frame covering the whole canvas.
    const std::vector<GifFrame> frame = {GifFrame{0, 0, kWidth, kHeight}};
    const fs::path plain = written("plain.gif", gif_file(kWidth, kHeight, frame));
    const fs::path with = written("icc.gif", gif_file(kWidth, kHeight, frame, profile()));
    check({"ICC application extension", FileKind::Gif, plain, with, true, false});
}

TEST_F(MetadataContainers, Avif) {
    for (const char* base : {"opaque", "alpha"}) {
        const std::string b = base;
        // Both AVIF files come from separate encodes with these same settings, so the exact pixel
        // comparison relies on the encoder giving the same picture both times.
        const std::string encode = "avifenc -j 1 -s 10 --min 20 --max 30 ";
        run(encode + quoted(path(b + ".png")) + " " + quoted(path(b + ".avif")));
        run(encode + "--icc " + quoted(path("profile.icc")) + " --exif " + quoted(path("exif.bin")) +
            " --xmp " + quoted(path("xmp.xml")) + " " + quoted(path(b + ".png")) + " " +
            quoted(path(b + "-all.avif")));
        check({b + " + ICC, EXIF and XMP", FileKind::Avif, path(b + ".avif"), path(b + "-all.avif"), true,
               true});
    }
}

TEST_F(MetadataContainers, Heif) {
    // heif-enc takes a JPEG's profile and EXIF with its picture.
    run("convert-im6.q16 " + quoted(path("opaque.pam")) + " -quality 95 " + quoted(path("heif-source.jpg")));
    // The metadata JPEG differs from this one only in inserted segments, so heif-enc is given
    // identical pixels for both files.
    const Bytes jpeg = read_file(path("heif-source.jpg"));
    Bytes segments = jpeg_exif_segment();
    // The profile in two parts with MPF and FlashPix segments around them, so heif-enc must join
    // only the ICC parts.
    const Bytes icc = jpeg_icc_segments(2, true);
    segments.insert(segments.end(), icc.begin(), icc.end());
    written("heif-source-all.jpg", jpeg_with(jpeg, segments));
    run("heif-enc -q 60 " + quoted(path("heif-source.jpg")) + " -o " + quoted(path("plain.heic")));
    run("heif-enc -q 60 " + quoted(path("heif-source-all.jpg")) + " -o " + quoted(path("all.heic")));
    // Expects the HEIF to carry the profile and EXIF that heif-enc took from the JPEG.
    check({"ICC and EXIF", FileKind::Heif, path("plain.heic"), path("all.heic"), true, true});
}

}  // namespace
}  // namespace pixmill
