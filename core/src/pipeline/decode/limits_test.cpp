// Inputs built to exhaust memory or time: each fails fast with a clear error, or decodes what
// can be shown within the limits.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>
#include <webp/encode.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>

#include "core/src/pipeline/decode/decode.h"
#include "core/src/pipeline/decode/test_images.h"
#include "core/src/testing/chunks_test_support.h"
#include "core/src/testing/cost_test_support.h"
#include "core/src/testing/peak_memory_test_support.h"
#include "core/src/testing/streamed_file_test_support.h"
#include "core/src/testing/tiff_test_support.h"

namespace pixmill {
namespace {

namespace fs = std::filesystem;
const char kTooBig[] = "画像が大きすぎてメモリに載りません";
// Refusals by the container's bounds read as any other failure of the platform decoder.
const char kOsFailure[] = "OSのデコーダーで読めませんでした";

// Bombs took from 6 s to minutes of CPU before they were bounded; bounded, they cost about what
// the plain file does. The allowance absorbs the fixed costs of a call and a sanitizer's share.
void expect_cheap(const testing::Cost& bomb, const testing::Cost& plain, const std::string& what,
                  double times = 20) {
    EXPECT_LT(bomb.cpu_seconds, times * plain.cpu_seconds + 0.25)
        << what << ": CPU seconds, against " << plain.cpu_seconds << " for the plain file";
}

// --- JPEG ---------------------------------------------------------------------------------------

TEST(JpegLimits, ScanCountIsBounded) {
    // A larger picture allows fewer scans: each one passes over all of it.
    struct Case {
        int width, height, scans;
        bool decodes;
        const char* text;
    } cases[] = {
        {64, 48, 10, true, ""},  // what libjpeg writes for a progressive colour picture
        {64, 48, 500, true, ""},
        {64, 48, 501, false, "500 scans"},
        {64, 48, 20000, false, "500 scans"},
        {2000, 1500, 10, true, ""},
        {2000, 1500, 166, true, ""},
        {2000, 1500, 167, false, "166 scans"},
        {2000, 1500, 600, false, "166 scans"},
    };
    // A refused file costs no more than the most scans its size allows, which is the plain file.
    const auto cost = [](int width, int height, int scans, ConvertResult<DecodedImage>* got) {
        testing::TempFile file(testing::progressive_jpeg(width, height, scans), ".jpg");
        return testing::cost_of([&] { *got = decode_image(file.path(), FileKind::Jpeg, 1); });
    };
    ConvertResult<DecodedImage> plain_got = unexpected(ConvertError::other(""));
    const testing::Cost small = cost(64, 48, 500, &plain_got), large = cost(2000, 1500, 166, &plain_got);
    for (const auto& c : cases) {
        ConvertResult<DecodedImage> got = unexpected(ConvertError::other(""));
        const auto spent = cost(c.width, c.height, c.scans, &got);
        EXPECT_EQ(bool(got), c.decodes) << c.width << "x" << c.height << " " << c.scans;
        if (!got) {
            EXPECT_EQ(got.error().kind, ConvertError::Kind::Decode);
            EXPECT_NE(got.error().text.find(c.text), std::string::npos) << got.error().text;
        }
        expect_cheap(spent, c.width == 64 ? small : large,
                     std::to_string(c.width) + "x" + std::to_string(c.height) + " " + std::to_string(c.scans),
                     2);
    }
}

// |jpeg| with |segments| inserted right after its start-of-image marker.
std::vector<std::uint8_t> with_segments(std::vector<std::uint8_t> jpeg,
                                        const std::vector<std::uint8_t>& segments) {
    jpeg.insert(jpeg.begin() + 2, segments.begin(), segments.end());
    return jpeg;
}

// One marker segment: FF, the marker, the length and |data|.
std::vector<std::uint8_t> segment(std::uint8_t marker, const std::vector<std::uint8_t>& data) {
    const std::size_t length = data.size() + 2;
    std::vector<std::uint8_t> s = {0xFF, marker, std::uint8_t(length >> 8), std::uint8_t(length)};
    s.insert(s.end(), data.begin(), data.end());
    return s;
}

std::vector<std::uint8_t> icc_chunk(std::uint8_t seq, std::uint8_t count,
                                    const std::vector<std::uint8_t>& part) {
    std::vector<std::uint8_t> data = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, seq, count};
    data.insert(data.end(), part.begin(), part.end());
    return segment(0xE2, data);
}

std::vector<std::uint8_t> repeated(const std::vector<std::uint8_t>& one, int times) {
    std::vector<std::uint8_t> all;
    all.reserve(one.size() * std::size_t(times));
    for (int i = 0; i < times; ++i) all.insert(all.end(), one.begin(), one.end());
    return all;
}

// Floods of small segments of every kind before the frame: each costs the time of reading it,
// whatever kind it is, and the ICC profile is still assembled from its chunks in any order.
TEST(JpegLimits, MarkerFloodsDecodeInLinearTime) {
    const std::vector<std::uint8_t> profile_a(300, 0xA1), profile_b(200, 0xB2), profile_c(5, 0xC3);
    std::vector<std::uint8_t> profile = profile_a;
    profile.insert(profile.end(), profile_b.begin(), profile_b.end());
    profile.insert(profile.end(), profile_c.begin(), profile_c.end());
    const auto three_chunks = [&] {
        auto s = icc_chunk(2, 3, profile_b);
        for (const auto& more : {icc_chunk(3, 3, profile_c), icc_chunk(1, 3, profile_a)})
            s.insert(s.end(), more.begin(), more.end());
        return s;
    }();
    struct Case {
        const char* name;
        std::vector<std::uint8_t> segments;
        bool has_profile;
    } cases[] = {
        {"200,000 empty APP2", repeated(segment(0xE2, {}), 200000), false},
        {"100,000 APP2 of other kinds",
         repeated(segment(0xE2, {'M', 'P', 'F', 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), 100000), false},
        {"100,000 empty ICC chunks", repeated(icc_chunk(1, 1, {}), 100000), false},
        {"300 chunks of one profile", repeated(icc_chunk(1, 1, {1, 2, 3}), 300), false},
        {"200,000 empty APP1", repeated(segment(0xE1, {}), 200000), false},
        {"200,000 COM", repeated(segment(0xFE, {'x'}), 200000), false},
        {"200,000 APP14", repeated(segment(0xEE, {'A', 'd', 'o', 'b', 'e'}), 200000), false},
        {"200,000 APP5", repeated(segment(0xE5, {}), 200000), false},
        {"20,000 quantization tables", repeated(segment(0xDB, std::vector<std::uint8_t>(65, 1)), 20000),
         false},
        {"200,000 restart intervals", repeated(segment(0xDD, {0, 0}), 200000), false},
        {"800,000 fill bytes", std::vector<std::uint8_t>(800000, 0xFF), false},
        {"profile in three chunks out of order among 100,000 APP2",
         [&] {
             auto s = repeated(segment(0xE2, {}), 50000);
             s.insert(s.end(), three_chunks.begin(), three_chunks.end());
             const auto tail = repeated(segment(0xE2, {}), 50000);
             s.insert(s.end(), tail.begin(), tail.end());
             return s;
         }(),
         true},
        {"a chunk missing", icc_chunk(1, 2, profile_a), false},
        {"a chunk twice",
         [&] {
             auto s = icc_chunk(1, 2, profile_a);
             for (const auto& more : {icc_chunk(1, 2, profile_a), icc_chunk(2, 2, profile_b)})
                 s.insert(s.end(), more.begin(), more.end());
             return s;
         }(),
         false},
    };
    const auto base = testing::progressive_jpeg(64, 48, 10);
    // Every reader of the file, as a conversion calls them.
    const auto read_all = [](const fs::path& path, ConvertResult<DecodedImage>* got) {
        return testing::cost_of([&] {
            *got = decode_image(path, FileKind::Jpeg, 1);
            EXPECT_EQ(read_exif(path, FileKind::Jpeg).orientation, 1) << path;
            EXPECT_TRUE(probe_dimensions(path, FileKind::Jpeg)) << path;
        });
    };
    testing::TempFile plain_file(base, ".jpg");
    ConvertResult<DecodedImage> plain_got = unexpected(ConvertError::other(""));
    const testing::Cost plain = read_all(plain_file.path(), &plain_got);
    for (const auto& c : cases) {
        testing::TempFile file(with_segments(base, c.segments), ".jpg");
        ConvertResult<DecodedImage> got = unexpected(ConvertError::other(""));
        const testing::Cost spent = read_all(file.path(), &got);
        ASSERT_TRUE(got) << c.name << ": " << got.error().text;
        EXPECT_EQ(got->image.width(), 64u) << c.name;
        EXPECT_EQ(got->icc.has_value(), c.has_profile) << c.name;
        if (c.has_profile && got->icc) {
            EXPECT_EQ(*got->icc, profile) << c.name;
        }
        expect_cheap(spent, plain, c.name);
    }
}

// libjpeg-turbo reads no side beyond 65500; such a file is too large, like one beyond the limit.
TEST(JpegLimits, LargestSideIs65500) {
    struct Case {
        std::uint16_t width, height;
        bool too_big;
    } cases[] = {
        {65500, 1, false}, {1, 65500, false}, {65501, 1, true}, {1, 65501, true}, {65535, 65535, true},
    };
    for (const auto& c : cases) {
        testing::TempFile file(testing::jpeg_declaring(c.width, c.height), ".jpg");
        auto got = decode_image(file.path(), FileKind::Jpeg, 1);
        ASSERT_FALSE(got);  // the coded data covers 8 x 8 pixels only
        EXPECT_EQ(got.error().text == kTooBig, c.too_big)
            << c.width << "x" << c.height << ": " << got.error().text;
        EXPECT_EQ(probe_dimensions(file.path(), FileKind::Jpeg).has_value(), !c.too_big) << c.width;
    }
}

// --- Containers --------------------------------------------------------------------------------

using Bytes8 = std::vector<std::uint8_t>;

// A file of |pieces| in order, each either bytes or a hole of that many bytes (a sparse file:
// gigabytes cost nothing on disk).
struct Piece {
    Bytes8 bytes;
    std::uint64_t hole = 0;
};

struct SparseFile : testing::StreamedFile {
    explicit SparseFile(const std::vector<Piece>& pieces, const std::string& suffix) : StreamedFile(suffix) {
        for (const Piece& p : pieces) bytes(p.bytes).hole(p.hole);
        path();
    }
};

// A little-endian EXIF block whose IFD0 holds orientation 6.
Bytes8 exif_orientation_6() {
    return {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0};
}

// The VP8L chunk of a lossless |width| x |height| picture, as libwebp writes it.
Bytes8 vp8l_chunk(int width, int height) {
    std::vector<std::uint8_t> rgba(std::size_t(width) * height * 4);
    for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = std::uint8_t(i * 37);
    std::uint8_t* out = nullptr;
    const std::size_t size = WebPEncodeLosslessRGBA(rgba.data(), width, height, width * 4, &out);
    Bytes8 file(out, out + size);
    WebPFree(out);
    return Bytes8(file.begin() + 12, file.end());
}

Bytes8 riff_header(std::uint64_t total) {
    Bytes8 h = {'R', 'I', 'F', 'F'};
    testing::put_le32(h, std::uint32_t(std::min<std::uint64_t>(total - 8, 0xFFFFFFFFu)));
    h.insert(h.end(), {'W', 'E', 'B', 'P'});
    return h;
}

Bytes8 vp8x_chunk(int width, int height, std::uint8_t flags) {
    Bytes8 d = {flags, 0, 0, 0};
    for (int v : {width - 1, height - 1})
        d.insert(d.end(), {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16)});
    return testing::riff_chunk("VP8X", d, 10);
}

// An opaque RGB PNG of |width| x |height| up to (not including) IEND, and its IEND.
Bytes8 png_before_iend(int width, int height) {
    Bytes8 png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes8 ihdr;
    testing::put_be32(ihdr, std::uint32_t(width));
    testing::put_be32(ihdr, std::uint32_t(height));
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
    const Bytes8 c = testing::png_chunk("IHDR", ihdr);
    png.insert(png.end(), c.begin(), c.end());
    return png;
}
Bytes8 png_idat(int width, int height) {
    Bytes8 raw;
    for (int y = 0; y < height; ++y) {
        raw.push_back(0);
        for (int x = 0; x < width * 3; ++x) raw.push_back(std::uint8_t(x + y));
    }
    uLongf size = compressBound(uLong(raw.size()));
    Bytes8 z(size);
    compress(z.data(), &size, raw.data(), uLong(raw.size()));
    z.resize(size);
    return testing::png_chunk("IDAT", z);
}

// Container walks end where the container does: at the RIFF size, at IEND or at the first chunk
// that is not one, so an EXIF chunk beyond them is not read; a chunk that no reader needs is
// passed over by seeking, however large it claims to be, and never held; an eXIf chunk whose CRC
// is wrong is not taken. Each file is a few kilobytes on disk.
TEST(ContainerLimits, WalksStopAtTheContainersEndAndSkipWhatTheyDoNotNeed) {
    const std::uint64_t kGiB = 1ull << 30;
    const Bytes8 vp8l = vp8l_chunk(9, 7);
    const Bytes8 exif = testing::riff_chunk("EXIF", exif_orientation_6(), 26);
    const auto webp = [&](std::vector<Piece> body, std::uint64_t riff_total) {
        body.insert(body.begin(), Piece{riff_header(riff_total)});
        return body;
    };
    const auto total = [](const std::vector<Piece>& pieces) {
        std::uint64_t n = 12;
        for (const Piece& p : pieces) n += p.bytes.size() + p.hole;
        return n;
    };
    struct Case {
        const char* name;
        std::vector<Piece> pieces;
        const char* suffix;
        FileKind kind;
        bool decodes;
        int orientation;
    };
    std::vector<Case> cases;
    {
        // A 1,500 MB chunk of an unknown kind before the image, the EXIF chunk after it.
        std::vector<Piece> body = {{vp8x_chunk(9, 7, 0x08)},
                                   {testing::riff_chunk("JUNK", {}, 1500u << 20), 1500ull << 20},
                                   {vp8l},
                                   {exif}};
        cases.push_back({"webp with a 1,500 MB unknown chunk", webp(body, total(body)), ".webp",
                         FileKind::WebP, true, 6});
        // As many unknown chunks of 16 MiB, one after another.
        std::vector<Piece> many = {{vp8x_chunk(9, 7, 0x08)}};
        for (int i = 0; i < 100; ++i)
            many.push_back({testing::riff_chunk("junk", {}, 16u << 20), 16ull << 20});
        many.push_back({vp8l});
        many.push_back({exif});
        cases.push_back({"webp with 100 unknown chunks of 16 MiB", webp(many, total(many)), ".webp",
                         FileKind::WebP, true, 6});
        // A profile far beyond any real one is passed over too.
        std::vector<Piece> icc = {
            {vp8x_chunk(9, 7, 0x20)}, {testing::riff_chunk("ICCP", {}, 1500u << 20), 1500ull << 20}, {vp8l}};
        cases.push_back(
            {"webp with a 1,500 MB profile", webp(icc, total(icc)), ".webp", FileKind::WebP, true, 1});
    }
    {
        // 3 GB of zeros after the container, which says where it ends.
        std::vector<Piece> body = {{vp8x_chunk(9, 7, 0x08)}, {vp8l}, {exif}};
        const std::uint64_t riff = total(body);
        body.push_back({{}, 3 * kGiB});
        cases.push_back(
            {"webp followed by 3 GB of zeros", webp(body, riff), ".webp", FileKind::WebP, true, 6});
        std::vector<Piece> outside = {{vp8x_chunk(9, 7, 0x08)}, {vp8l}, {exif}};
        cases.push_back({"webp with its EXIF chunk after the RIFF size",
                         webp(outside, total({{vp8x_chunk(9, 7, 0x08)}, {vp8l}})), ".webp", FileKind::WebP,
                         true, 1});
        // A RIFF size of 3.75 GB over zeros: the first chunk that is not one ends the walk. The
        // file holds less than its header says, so, as for dwebp, it is cut short.
        std::vector<Piece> claims = {{vp8l}, {exif}, {{}, 3 * kGiB}};
        cases.push_back({"simple webp claiming 3.75 GB over zeros", webp(claims, 0xF0000008ull), ".webp",
                         FileKind::WebP, false, 6});
        cases.push_back({"simple webp claiming 3 GB over zeros", webp(claims, 3 * kGiB), ".webp",
                         FileKind::WebP, true, 6});
    }
    {
        Bytes8 start = png_before_iend(9, 7);
        const Bytes8 idat = png_idat(9, 7), iend = testing::png_chunk("IEND", {});
        const Bytes8 exif_chunk = testing::png_chunk("eXIf", exif_orientation_6());
        cases.push_back({"png without IEND followed by 3 GB of zeros",
                         {{start}, {idat}, {exif_chunk}, {{}, 3 * kGiB}},
                         ".png",
                         FileKind::Png,
                         false,
                         6});
        Bytes8 unknown;
        testing::put_be32(unknown, 1500u << 20);
        unknown.insert(unknown.end(), {'j', 'u', 'N', 'K'});
        cases.push_back({"png with a 1,500 MB unknown chunk",
                         {{start}, {unknown, (1500ull << 20) + 4}, {idat}, {exif_chunk}, {iend}},
                         ".png",
                         FileKind::Png,
                         true,
                         6});
        cases.push_back({"png with its eXIf chunk after IEND",
                         {{start}, {idat}, {iend}, {exif_chunk}},
                         ".png",
                         FileKind::Png,
                         true,
                         1});
        Bytes8 bad_crc = exif_chunk;
        bad_crc.back() ^= 1;
        cases.push_back({"png with an eXIf chunk whose CRC is wrong",
                         {{start}, {bad_crc}, {idat}, {iend}},
                         ".png",
                         FileKind::Png,
                         true,
                         1});
        cases.push_back({"png followed by 3 GB of zeros",
                         {{start}, {idat}, {exif_chunk}, {iend}, {{}, 3 * kGiB}},
                         ".png",
                         FileKind::Png,
                         true,
                         6});
    }
    for (const Case& c : cases) {
        SparseFile file(c.pieces, c.suffix);
        // Gigabytes would be read where a walk went past the container or read what it skips.
        const testing::Cost spent = testing::cost_of([&] {
            EXPECT_EQ(read_exif(file.path(), c.kind).orientation, c.orientation) << c.name;
            EXPECT_EQ(probe_dimensions(file.path(), c.kind), (PixelSize{9, 7})) << c.name;
            auto animated = is_animated(c.kind, file.path(), {});
            EXPECT_TRUE(animated && !*animated) << c.name;
            auto got = decode_image(file.path(), c.kind, 1);
            EXPECT_EQ(bool(got), c.decodes) << c.name;
        });
        EXPECT_LT(spent.bytes_read, 4u << 20) << c.name;
        const long peak = testing::child_peak_mib([&] {
            auto got = decode_image(file.path(), c.kind, 1);
            return bool(got) == c.decodes && (!got || got->image.width() == 9);
        });
        EXPECT_GE(peak, 0) << c.name << ": decoding " << (c.decodes ? "failed" : "succeeded");
        EXPECT_LT(peak, 32) << c.name << ": MiB";
    }
}

// An extended lossless file whose image chunk says less than its bitstream holds is read on past
// the chunk, as dwebp reads it, but only as far as this picture's bitstream can need: a gigabyte
// of zeros after it costs what the plain file does, and a bitstream cut short within that reach
// still fails.
TEST(ContainerLimits, ShortLosslessChunkReadsOnlyWhatThePictureCanNeed) {
    // Noise, so that the bitstream is about as large as the picture.
    std::vector<std::uint8_t> rgba(256 * 256 * 4);
    std::uint32_t seed = 1;
    for (std::uint8_t& v : rgba) v = std::uint8_t((seed = seed * 1103515245u + 12345u) >> 24);
    std::uint8_t* out = nullptr;
    const std::size_t size = WebPEncodeLosslessRGBA(rgba.data(), 256, 256, 256 * 4, &out);
    const Bytes8 vp8l(out + 12, out + size);
    WebPFree(out);
    const std::uint32_t stream = std::uint32_t(vp8l.size() - 8);
    const auto file_of = [&](std::uint32_t declared, std::size_t kept, std::uint64_t zeros) {
        Bytes8 image = vp8l;
        image.resize(8 + kept);
        for (int i = 0; i < 4; ++i) image[4 + i] = std::uint8_t(declared >> (8 * i));
        std::vector<Piece> body = {{vp8x_chunk(256, 256, 0)}, {image, zeros}};
        std::uint64_t total = 12;
        for (const Piece& p : body) total += p.bytes.size() + p.hole;
        body.insert(body.begin(), Piece{riff_header(total)});
        return body;
    };
    SparseFile plain(file_of(stream, vp8l.size() - 8, 0), ".webp");
    ConvertResult<DecodedImage> want = unexpected(ConvertError::other(""));
    const testing::Cost plain_cost =
        testing::cost_of([&] { want = decode_image(plain.path(), FileKind::WebP, 1); });
    ASSERT_TRUE(want) << want.error().text;

    SparseFile zeros(file_of(stream - 64, vp8l.size() - 8, 1ull << 30), ".webp");
    ConvertResult<DecodedImage> got = unexpected(ConvertError::other(""));
    const testing::Cost spent =
        testing::cost_of([&] { got = decode_image(zeros.path(), FileKind::WebP, 1); });
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_TRUE(
        std::equal(got->image.data(), got->image.data() + got->image.byte_size(), want->image.data()));
    EXPECT_LT(spent.bytes_read, plain_cost.bytes_read + (1u << 20));

    SparseFile cut(file_of(stream / 4, stream / 2, 0), ".webp");
    got = decode_image(cut.path(), FileKind::WebP, 1);
    ASSERT_FALSE(got);
    // libwebp, given the whole chunk, finds it ends inside the bitstream, as dwebp does.
    EXPECT_EQ(got.error(), ConvertError::decode("invalid WebP bitstream")) << got.error().text;
}

// An ISO base media file ends where its top-level boxes do: its EXIF item is read the same with
// gigabytes after them, of zeros or in a box of a kind nobody reads.
TEST(ContainerLimits, IsoBaseMediaBoxesEndWhereTheirSizesSay) {
    const fs::path source = testing::data("avif/Irvine_CA.avif");
    if (!fs::exists(source)) GTEST_SKIP() << "no testdata";
    const Bytes8 avif = testing::read_bytes(source);
    const ExifData plain = read_exif(source, FileKind::Avif);
    ASSERT_TRUE(plain.block);
    Bytes8 skip_box;
    testing::put_be32(skip_box, 1500u << 20);
    skip_box.insert(skip_box.end(), {'s', 'k', 'i', 'p'});
    // Bytes after the boxes are not the picture's and do not count against the limit; a box is.
    struct Case {
        const char* name;
        std::vector<Piece> pieces;
        bool decodes;
    } cases[] = {
        {"3 GB of zeros after the boxes", {{avif}, {{}, 3ull << 30}}, true},
        {"a 1,500 MB box after them", {{avif}, {skip_box, (1500ull << 20) - 8}}, false},
    };
    for (const Case& c : cases) {
        SparseFile file(c.pieces, ".avif");
        const long peak = testing::child_peak_mib(
            [&] { return read_exif(file.path(), FileKind::Avif).block == plain.block; });
        EXPECT_GE(peak, 0) << c.name << ": the EXIF block differs";
        EXPECT_LT(peak, 32) << c.name << ": MiB";
        const testing::Cost spent = testing::cost_of([&] {
            EXPECT_EQ(read_exif(file.path(), FileKind::Avif).block, plain.block) << c.name;
            auto got = decode_image(file.path(), FileKind::Avif, 1);
            EXPECT_EQ(bool(got), c.decodes) << c.name;
            if (!got) {
                EXPECT_EQ(got.error(), ConvertError::decode(kTooBig)) << c.name;
            }
        });
        EXPECT_LT(spent.bytes_read, 4u << 20) << c.name;
    }
}

// The boxes of an AVIF with |extra| smallest boxes after them.
Bytes8 avif_with_free_boxes(const Bytes8& avif, int extra) {
    Bytes8 flood = avif;
    flood.reserve(avif.size() + 8 * std::size_t(extra));
    for (int i = 0; i < extra; ++i) flood.insert(flood.end(), {0, 0, 0, 8, 'f', 'r', 'e', 'e'});
    return flood;
}

// libheif keeps an object for every top-level box: a flood of the smallest boxes is refused
// before libheif sees it, having been read in large pieces, not a system call for each box; a
// few thousand are read as any file.
TEST(ContainerLimits, IsoBaseMediaBoxFloodsAreRefused) {
    const fs::path source = testing::data("avif/Irvine_CA.avif");
    if (!fs::exists(source)) GTEST_SKIP() << "no testdata";
    const Bytes8 avif = testing::read_bytes(source);
    const ExifData plain = read_exif(source, FileKind::Avif);
    ASSERT_TRUE(plain.block);
    const auto read_both = [&](const fs::path& path, bool read) {
        return testing::cost_of([&] {
            EXPECT_EQ(read_exif(path, FileKind::Avif).block == plain.block, read) << path;
            auto got = decode_image(path, FileKind::Avif, 1);
            ASSERT_EQ(bool(got), read) << path;
            if (!got) {
                EXPECT_EQ(got.error(), ConvertError::decode(kOsFailure));
            }
        });
    };
    const testing::Cost plain_cost = read_both(source, true);
    struct Case {
        int boxes;
        bool read;
    } cases[] = {{5000, true}, {1'000'000, false}};
    for (const auto& c : cases) {
        SparseFile file({{avif_with_free_boxes(avif, c.boxes)}}, ".avif");
        const testing::Cost spent = read_both(file.path(), c.read);
        EXPECT_LT(spent.reads, plain_cost.reads + 500) << c.boxes << " boxes";
    }
    // 2 million boxes (16 MB) took libheif some 250 MB.
    SparseFile flood({{avif_with_free_boxes(avif, 2'000'000)}}, ".avif");
    const long peak = testing::child_peak_mib([&] {
        return !decode_image(flood.path(), FileKind::Avif, 1) &&
               !read_exif(flood.path(), FileKind::Avif).block;
    });
    EXPECT_GE(peak, 0) << "the flood was read";
    EXPECT_LT(peak, 32) << "MiB";
}

// Irvine_CA.avif (an av01 item 1 and its Exif item 2) with |items| more Exif items, each taking
// the same data and describing the picture. Its own meta box
// becomes free space, so that every offset holds, and the new one follows the media data.
Bytes8 avif_with_exif_items(const Bytes8& avif, int items) {
    // The layout that libavif gave the file: iinf, iloc (version 0, 4-byte offsets and lengths)
    // and iref at these places inside the meta box at 32.
    const std::size_t meta_at = 32, iinf_at = 91, iloc_at = 147, iref_at = 310;
    EXPECT_EQ(std::memcmp(&avif[meta_at + 4], "meta", 4), 0);
    EXPECT_EQ(std::memcmp(&avif[iloc_at + 4], "iloc\0\0\0\0\x44\0\0\x02", 12), 0);
    const auto be32_at = [&](std::size_t at) {
        return std::uint32_t(avif[at] << 24 | avif[at + 1] << 16 | avif[at + 2] << 8 | avif[at + 3]);
    };
    const std::uint32_t meta_size = be32_at(meta_at);
    const auto slice = [&](std::size_t at) {
        return Bytes8(avif.begin() + std::ptrdiff_t(at), avif.begin() + std::ptrdiff_t(at + be32_at(at)));
    };
    Bytes8 infes(avif.begin() + std::ptrdiff_t(iinf_at + 14),
                 avif.begin() + std::ptrdiff_t(iinf_at + be32_at(iinf_at)));
    Bytes8 locations(avif.begin() + std::ptrdiff_t(iloc_at + 16),
                     avif.begin() + std::ptrdiff_t(iloc_at + be32_at(iloc_at)));
    Bytes8 refs(avif.begin() + std::ptrdiff_t(iref_at + 12),
                avif.begin() + std::ptrdiff_t(iref_at + be32_at(iref_at)));
    const Bytes8 exif_extent(locations.end() - 8, locations.end());
    for (int i = 0; i < items; ++i) {
        const std::uint32_t id = std::uint32_t(3 + i);
        Bytes8 infe = {2, 0, 0, 1};
        testing::put_be16(infe, id);
        infe.insert(infe.end(), {0, 0, 'E', 'x', 'i', 'f', 0});
        const Bytes8 box = testing::iso_box("infe", infe);
        infes.insert(infes.end(), box.begin(), box.end());
        testing::put_be16(locations, id);
        locations.insert(locations.end(), {0, 0, 0, 1});
        locations.insert(locations.end(), exif_extent.begin(), exif_extent.end());
        Bytes8 cdsc;
        testing::put_be16(cdsc, id);
        testing::put_be16(cdsc, 1);
        testing::put_be16(cdsc, 1);
        const Bytes8 ref = testing::iso_box("cdsc", cdsc);
        refs.insert(refs.end(), ref.begin(), ref.end());
    }
    Bytes8 iinf = {0, 0, 0, 0};
    testing::put_be16(iinf, std::uint32_t(2 + items));
    iinf.insert(iinf.end(), infes.begin(), infes.end());
    Bytes8 iloc = {0, 0, 0, 0, 0x44, 0};
    testing::put_be16(iloc, std::uint32_t(2 + items));
    iloc.insert(iloc.end(), locations.begin(), locations.end());
    Bytes8 iref = {0, 0, 0, 0};
    iref.insert(iref.end(), refs.begin(), refs.end());
    Bytes8 meta = {0, 0, 0, 0};
    for (const Bytes8& part : {slice(44), slice(77), testing::iso_box("iinf", iinf),
                               testing::iso_box("iloc", iloc), slice(191), testing::iso_box("iref", iref)})
        meta.insert(meta.end(), part.begin(), part.end());
    Bytes8 out = avif;
    std::memcpy(&out[meta_at + 4], "free", 4);
    EXPECT_EQ(meta_at + meta_size, 336u);
    const Bytes8 box = testing::iso_box("meta", meta);
    out.insert(out.end(), box.begin(), box.end());
    return out;
}

// Irvine_CA.avif with its Exif item stored in |pieces| extents of |step| bytes each, taken in
// turn from the item's 124 bytes: 31 of 4 bytes make the same item; more repeat it.
Bytes8 avif_with_exif_in_pieces(const Bytes8& avif, int pieces, std::uint32_t step) {
    const std::size_t meta_at = 32, iloc_at = 147;
    EXPECT_EQ(std::memcmp(&avif[iloc_at + 4], "iloc\0\0\0\0\x44\0\0\x02", 12), 0);
    const auto be32_at = [&](std::size_t at) {
        return std::uint32_t(avif[at] << 24 | avif[at + 1] << 16 | avif[at + 2] << 8 | avif[at + 3]);
    };
    const std::size_t iloc_end = iloc_at + be32_at(iloc_at), meta_end = meta_at + be32_at(meta_at);
    // The Exif item is the last entry: its extent count, offset and length end the box.
    const std::uint32_t offset = be32_at(iloc_end - 8), length = be32_at(iloc_end - 4);
    Bytes8 iloc(avif.begin() + std::ptrdiff_t(iloc_at + 8), avif.begin() + std::ptrdiff_t(iloc_end - 10));
    testing::put_be16(iloc, std::uint32_t(pieces));
    for (int i = 0; i < pieces; ++i) {
        const std::uint32_t at = offset + std::uint32_t(i) * step % length;
        for (std::uint32_t v : {at, step})
            testing::put_be16(iloc, v >> 16), testing::put_be16(iloc, v & 0xFFFF);
    }
    Bytes8 meta(avif.begin() + std::ptrdiff_t(meta_at + 8), avif.begin() + std::ptrdiff_t(iloc_at));
    const Bytes8 box = testing::iso_box("iloc", iloc);
    meta.insert(meta.end(), box.begin(), box.end());
    meta.insert(meta.end(), avif.begin() + std::ptrdiff_t(iloc_end), avif.begin() + std::ptrdiff_t(meta_end));
    // The old meta box becomes free space, so that every offset in the file holds.
    Bytes8 out = avif;
    std::memcpy(&out[meta_at + 4], "free", 4);
    const Bytes8 moved = testing::iso_box("meta", meta);
    out.insert(out.end(), moved.begin(), moved.end());
    return out;
}

// An item may lie in several pieces (libheif takes up to 32 an item): joined, they give the same
// EXIF block; a file that declares more extents than any real file is refused before libheif
// sees it, with our text.
TEST(ContainerLimits, IsoBaseMediaExtentCountsAreBounded) {
    const fs::path source = testing::data("avif/Irvine_CA.avif");
    if (!fs::exists(source)) GTEST_SKIP() << "no testdata";
    const Bytes8 avif = testing::read_bytes(source);
    const auto plain = decode_image(source, FileKind::Avif, 1);
    const ExifData plain_exif = read_exif(source, FileKind::Avif);
    ASSERT_TRUE(plain && plain_exif.block);
    ASSERT_EQ(plain_exif.block->size() + 4, 124u);  // the item begins with the block's offset
    struct Case {
        const char* name;
        int pieces;
        std::uint32_t step;
        bool read;
    } cases[] = {
        {"the Exif item in 31 extents", 31, 4, true},
        {"5,000 extents", 5000, 1, false},
    };
    for (const auto& c : cases) {
        SparseFile file({{avif_with_exif_in_pieces(avif, c.pieces, c.step)}}, ".avif");
        const auto got = decode_image(file.path(), FileKind::Avif, 1);
        const ExifData exif = read_exif(file.path(), FileKind::Avif);
        EXPECT_EQ(bool(got), c.read) << c.name;
        EXPECT_EQ(exif.block == plain_exif.block, c.read) << c.name;
        if (got) {
            EXPECT_EQ(testing::max_difference(got->image, plain->image), 0) << c.name;
        } else {
            EXPECT_EQ(got.error(), ConvertError::decode(kOsFailure)) << c.name;
        }
    }
}

// libheif matches every item against the others: thousands of Exif items took it seconds to
// minutes. A hundred items decode as the plain file; beyond the bound they are refused before
// libheif sees them, by the decoder and by the EXIF reader.
TEST(ContainerLimits, IsoBaseMediaItemCountsAreBounded) {
    const fs::path source = testing::data("avif/Irvine_CA.avif");
    if (!fs::exists(source)) GTEST_SKIP() << "no testdata";
    const Bytes8 avif = testing::read_bytes(source);
    const ExifData plain_exif = read_exif(source, FileKind::Avif);
    ASSERT_TRUE(plain_exif.block);
    const auto read_both = [&](const fs::path& path, bool* decoded, bool* exif) {
        return testing::cost_of([&] {
            auto got = decode_image(path, FileKind::Avif, 1);
            *decoded = bool(got);
            *exif = read_exif(path, FileKind::Avif).block == plain_exif.block;
            if (!got) {
                EXPECT_EQ(got.error(), ConvertError::decode(kOsFailure));
            }
        });
    };
    bool decoded = false, exif = false;
    const testing::Cost plain = read_both(source, &decoded, &exif);
    ASSERT_TRUE(decoded && exif);
    struct Case {
        const char* name;
        int items;
        bool read;
    } cases[] = {
        {"100 Exif items", 100, true},
        {"3,000 Exif items", 3000, false},
    };
    for (const auto& c : cases) {
        SparseFile file({{avif_with_exif_items(avif, c.items)}}, ".avif");
        const testing::Cost spent = read_both(file.path(), &decoded, &exif);
        EXPECT_EQ(decoded, c.read) << c.name;
        EXPECT_EQ(exif, c.read) << c.name;
        expect_cheap(spent, plain, c.name, 4);
    }
}

// --- GIF ----------------------------------------------------------------------------------------

// A frame far larger than the screen is decoded only as far as it shows; one that would take
// more decoding than the limit allows for a whole picture is refused at once.
TEST(GifLimits, FramesBeyondTheScreen) {
    // 65535 x 65535 declared, two rows coded: only the screen's two rows are decoded.
    testing::TempFile small(testing::gif_file(2, 2, {{0, 0, 2, 2}}), ".gif");
    const testing::Cost plain =
        testing::cost_of([&] { EXPECT_TRUE(decode_image(small.path(), FileKind::Gif, 1)); });
    testing::TempFile tall(testing::gif_file(2, 2, {{0, 0, 65535, 65535, false, 2}}), ".gif");
    ConvertResult<DecodedImage> got = unexpected(ConvertError::other(""));
    testing::Cost spent = testing::cost_of([&] { got = decode_image(tall.path(), FileKind::Gif, 1); });
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->image.width(), 2u);
    EXPECT_EQ(got->image.height(), 2u);
    EXPECT_EQ(got->image.row(1)[4], 255);
    expect_cheap(spent, plain, "tall frame");

    // Interlaced frames need every row; beyond the limit they are refused before any is read.
    testing::TempFile interlaced(testing::gif_file(1, 1, {{0, 0, 65535, 65535, true, 1}}), ".gif");
    spent = testing::cost_of([&] { got = decode_image(interlaced.path(), FileKind::Gif, 1); });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), ConvertError::decode(kTooBig));
    expect_cheap(spent, plain, "interlaced frame");

    // A frame below the screen draws nothing.
    testing::TempFile below(testing::gif_file(4, 4, {{0, 10, 4, 4}}), ".gif");
    auto empty = decode_image(below.path(), FileKind::Gif, 1);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->image.row(0)[3], 0);
}

// The animation test passes over what it does not decode and still finds the second frame.
TEST(GifLimits, AnimationTestSkipsUndecodedFrameData) {
    struct Case {
        const char* name;
        std::vector<testing::GifFrame> frames;
        bool animated;
    } cases[] = {
        {"tall first frame", {{0, 0, 65535, 65535, false, 2}, {0, 0, 2, 2}}, true},
        {"interlaced huge first frame", {{0, 0, 65535, 65535, true, 1}, {0, 0, 2, 2}}, true},
        {"tall single frame", {{0, 0, 65535, 65535, false, 2}}, false},
        {"two small frames", {{0, 0, 2, 2}, {0, 0, 2, 2}}, true},
    };
    const auto animated = [](const std::vector<testing::GifFrame>& frames, ConvertResult<bool>* got) {
        const auto bytes = testing::gif_file(2, 2, frames);
        testing::TempFile file(bytes, ".gif");
        return testing::cost_of([&] {
            *got = is_animated(FileKind::Gif, file.path(),
                               ByteSpan(bytes.data(), std::min<std::size_t>(64, bytes.size())));
        });
    };
    ConvertResult<bool> got = false;
    const testing::Cost plain = animated({{0, 0, 2, 2}, {0, 0, 2, 2}}, &got);
    for (const auto& c : cases) {
        const testing::Cost spent = animated(c.frames, &got);
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(*got, c.animated) << c.name;
        expect_cheap(spent, plain, c.name);
    }
}

// Stray zeros before a record are passed over a few at a time, as giflib leaves one after an
// empty extension; a gigabyte of them (a hole, costing nothing on disk) is damage, before the
// first frame or between frames. So is frame data far beyond what the frame's pixels can need:
// each would otherwise be read to its end, whatever the picture.
TEST(GifLimits, StrayZerosAndOverlongDataAreDamage) {
    const Bytes8 one = testing::gif_file(2, 2, {{0, 0, 2, 2}});
    const std::size_t head = 19;  // header, screen and its two colours
    const Bytes8 start(one.begin(), one.begin() + head), frame(one.begin() + head, one.end() - 1),
        end = {0x3B};
    // The frame with 8 MB of sub-blocks after its end code, before its terminator.
    Bytes8 long_frame(frame.begin(), frame.end() - 1);
    for (int i = 0; i < 32768; ++i) {
        long_frame.push_back(255);
        long_frame.insert(long_frame.end(), 255, std::uint8_t(i));
    }
    long_frame.push_back(0);
    const std::uint64_t kGiB = 1ull << 30;
    struct Case {
        const char* name;
        std::vector<Piece> pieces;
        bool decodes, animated;
    } cases[] = {
        {"three stray zeros before each frame", {{start, 3}, {frame, 3}, {frame}, {end}}, true, true},
        {"1 GB of zeros before the first frame", {{start, kGiB}, {frame}, {frame}, {end}}, false, false},
        {"1 GB of zeros between the frames", {{start}, {frame, kGiB}, {frame}, {end}}, false, false},
        {"8 MB of data after the first frame's end", {{start}, {long_frame}, {frame}, {end}}, false, false},
    };
    for (const auto& c : cases) {
        SparseFile file(c.pieces, ".gif");
        const testing::Cost spent = testing::cost_of([&] {
            auto got = decode_image(file.path(), FileKind::Gif, 1);
            EXPECT_EQ(bool(got), c.decodes) << c.name;
            if (got) {
                EXPECT_EQ(got->image.row(1)[7], 255) << c.name;
            } else {
                EXPECT_EQ(got.error().kind, ConvertError::Kind::Decode) << c.name;
            }
            auto animated = is_animated(FileKind::Gif, file.path(), {});
            EXPECT_TRUE(animated && *animated == c.animated) << c.name;
        });
        EXPECT_LT(spent.bytes_read, 1u << 20) << c.name;
    }
}

// --- TIFF ---------------------------------------------------------------------------------------

struct Tag {
    std::uint16_t tag, type;
    std::uint32_t count;
};

// A little-endian 8 x 8 RGB TIFF whose first directory also holds |tags|, each pointing at
// zeros in a sparse tail that makes the file long enough for all of them.
fs::path tiff_with_payloads(const std::vector<Tag>& tags, const std::vector<std::uint8_t>& profile) {
    static int counter = 0;
    const fs::path path = fs::temp_directory_path() / ("pixmill-payload-" + std::to_string(::getpid()) + "-" +
                                                       std::to_string(counter++) + ".tif");
    std::vector<testing::TiffField> entries = {
        {256, 3, 1, 8}, {257, 3, 1, 8}, {258, 3, 3, 0}, {259, 3, 1, 1},   {262, 3, 1, 2},
        {273, 4, 1, 0}, {277, 3, 1, 3}, {278, 3, 1, 8}, {279, 4, 1, 192},
    };
    std::uint64_t tail = 4096;  // where payloads start
    for (const Tag& t : tags) {
        entries.push_back({t.tag, t.type, t.count, std::uint32_t(tail)});
        tail += std::uint64_t(t.count) * (t.type == 4 ? 4 : 1);
    }
    if (!profile.empty()) entries.push_back({34675, 7, std::uint32_t(profile.size()), 0});
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.tag < b.tag; });
    const std::uint32_t ifd_size = 2 + 12 * std::uint32_t(entries.size()) + 4;
    const std::uint32_t bits_at = 8 + ifd_size, pixels_at = bits_at + 6, profile_at = pixels_at + 192;
    for (auto& e : entries)
        if (e.tag == 258 || e.tag == 273 || e.tag == 34675)
            e.value = e.tag == 258 ? bits_at : e.tag == 273 ? pixels_at : profile_at;
    testing::TiffWriter w;
    w.directory(entries);
    w.put16(8), w.put16(8), w.put16(8);
    for (int i = 0; i < 192; ++i) w.append({std::uint8_t(i)});
    w.append(profile);
    const auto& b = w.bytes();
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    }
    fs::resize_file(path, std::max<std::uint64_t>(tail, b.size()));
    return path;
}

// A profile (34675), XMP (700), Photoshop (34377) and IPTC (33723) of 500 MiB each and twenty
// private tags of 16 MiB, from a file that is mostly a hole: the picture decodes without
// allocating more than the metadata budget, and the profile, far beyond any usable size, is
// dropped.
TEST(TiffLimits, MetadataPayloadsAreBounded) {
    const std::uint32_t big = 500u << 20;
    std::vector<Tag> tags = {{34675, 7, big}, {700, 1, big}, {34377, 7, big}, {33723, 7, big}};
    for (std::uint16_t t = 65000; t < 65020; ++t) tags.push_back({t, 7, 16u << 20});
    const fs::path path = tiff_with_payloads(tags, {});
    const long peak = testing::child_peak_mib([&] {
        auto got = decode_image(path, FileKind::Tiff, 1);
        return got && got->image.width() == 8 && !got->icc;
    });
    EXPECT_GE(peak, 0) << "decoding failed or kept the profile";
    EXPECT_LT(peak, 160) << "MiB";
    fs::remove(path);

    // One byte beyond 64 MiB and the profile is dropped; the profile has the first claim on the
    // budget, so a 64 MiB XMP listed before it is what gives way. The picture always decodes.
    std::vector<std::uint8_t> profile(600);
    for (std::size_t i = 0; i < profile.size(); ++i) profile[i] = std::uint8_t(i * 7);
    struct Case {
        std::vector<Tag> tags;
        std::vector<std::uint8_t> profile;
        bool profile_kept;
    } cases[] = {
        {{{34675, 7, (64u << 20) + 1}}, {}, false},
        {{{700, 1, 64u << 20}}, profile, true},
        {{}, profile, true},
    };
    for (const auto& c : cases) {
        const fs::path p = tiff_with_payloads(c.tags, c.profile);
        auto got = decode_image(p, FileKind::Tiff, 1);
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(got->icc.has_value(), c.profile_kept) << c.tags.size();
        if (c.profile_kept) {
            EXPECT_EQ(got->icc, c.profile);
        }
        fs::remove(p);
    }
}

// A little-endian TIFF of one directory holding |fields| (tag, value; one LONG each) and the
// one strip or tile they declare: its offset and byte count point at |data_bytes| bytes after
// the directory, most of them a hole.
fs::path tiff_declaring(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& fields,
                        std::uint32_t data_bytes) {
    static int counter = 0;
    const fs::path path = fs::temp_directory_path() / ("pixmill-declaring-" + std::to_string(::getpid()) +
                                                       "-" + std::to_string(counter++) + ".tif");
    const std::uint32_t data_at = 8 + 2 + 12 * std::uint32_t(fields.size() + 2) + 4;
    const std::vector<testing::TiffField> entries =
        testing::entries_with_tables(fields, 1, data_at, data_bytes);
    testing::TiffWriter w;
    w.directory(entries);
    const auto& b = w.bytes();
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    }
    fs::resize_file(path, std::uint64_t(data_at) + data_bytes);
    return path;
}

// A small picture whose one strip or tile would take more than the allocation limit fails as too
// large, before any pixel is read: through our own reading of the samples and through libtiff's
// conversion.
TEST(TiffLimits, HugeStripOrTileIsTooLarge) {
    using Fields = std::vector<std::pair<std::uint16_t, std::uint32_t>>;
    struct Case {
        const char* name;
        Fields fields;
        std::uint32_t data_bytes;
    } cases[] = {
        {"a strip of 10^7 pixels of 100 samples",
         {{256, 10'000'000}, {257, 1}, {258, 8}, {259, 1}, {262, 2}, {277, 100}, {278, 1}},
         4096},
        {"a 65535 x 65535 tile of 40 samples on 8 x 8 pixels",
         {{256, 8}, {257, 8}, {258, 8}, {259, 1}, {262, 2}, {277, 40}, {322, 65535}, {323, 65535}},
         4096},
        // The data is long enough for libtiff to believe that it compresses 2 GB; the tile is
        // refused for its size before any allocation.
        {"a 65520 x 65520 tile of 4-bit grey, LZW, on 8 x 8 pixels",
         {{256, 8}, {257, 8}, {258, 4}, {259, 5}, {262, 1}, {277, 1}, {322, 65520}, {323, 65520}},
         8u << 20},
        {"a 65520 x 65520 tile of CIE L*a*b*, LZW, on 8 x 8 pixels (libtiff's conversion)",
         {{256, 8}, {257, 8}, {258, 8}, {259, 5}, {262, 8}, {277, 3}, {322, 65520}, {323, 65520}},
         8u << 20},
    };
    const fs::path plain_path = tiff_with_payloads({}, {});
    const testing::Cost plain =
        testing::cost_of([&] { EXPECT_TRUE(decode_image(plain_path, FileKind::Tiff, 1)); });
    fs::remove(plain_path);
    for (const Case& c : cases) {
        const fs::path path = tiff_declaring(c.fields, c.data_bytes);
        ConvertResult<DecodedImage> got = unexpected(ConvertError::other(""));
        const testing::Cost spent = testing::cost_of([&] { got = decode_image(path, FileKind::Tiff, 1); });
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error(), ConvertError::decode(kTooBig)) << c.name << ": " << got.error().text;
        expect_cheap(spent, plain, c.name);
        fs::remove(path);
    }
}

// A little-endian TIFF of one directory holding |fields| (tag, value; one LONG each) whose
// |count| strips or tiles all share one stream: |decoded| zero bytes, deflated.
Bytes8 tiff_sharing(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& fields, std::uint32_t count,
                    std::size_t decoded) {
    const Bytes8 packed = testing::deflated_zeros(decoded);
    const std::uint32_t ifd_size = 2 + 12 * std::uint32_t(fields.size() + 2) + 4;
    const std::uint32_t tables_at = 8 + ifd_size, data_at = tables_at + 8 * count;
    const std::vector<testing::TiffField> entries =
        count == 1 ? testing::entries_with_tables(fields, 1, data_at, std::uint32_t(packed.size()))
                   : testing::entries_with_tables(fields, count, tables_at, tables_at + 4 * count);
    testing::TiffWriter w;
    w.directory(entries);
    for (std::uint32_t i = 0; i < count; ++i) w.put32(data_at);
    for (std::uint32_t i = 0; i < count; ++i) w.put32(std::uint32_t(packed.size()));
    w.append(packed);
    return w.bytes();
}

// The least CPU time of a few decodes of |path|.
double decode_cpu(const fs::path& path, std::optional<ConvertResult<DecodedImage>>& last) {
    return testing::least_thread_cpu([&] { last.emplace(decode_image(path, FileKind::Tiff, 1)); });
}

// Tiles far larger than the picture, too many samples and samples in many planes: the picture
// either decodes from the part of the data that it covers, or the layout is refused as too
// large before anything is decoded. Either way it costs about what the same picture stored
// plainly does, measured in CPU time against the plain file in the same test; before, these
// decoded every tile and plane whole (seconds, hundreds of MB).
TEST(TiffLimits, TilesAndSamplesCostWhatThePictureDoes) {
    using Fields = std::vector<std::pair<std::uint16_t, std::uint32_t>>;
    struct Case {
        const char* name;
        std::uint32_t width, height;
        int photometric;
        Fields fields;  // besides the size, 8 bits per sample, deflate and the photometric
        std::uint32_t count;
        std::size_t decoded;  // bytes of each strip or tile
        bool refused;
    } cases[] = {
        {"1024 x 1 in 16 x 4194304 tiles",
         1024,
         1,
         PHOTOMETRIC_MINISBLACK,
         {{277, 1}, {322, 16}, {323, 4194304}},
         64,
         std::size_t(16) << 22,
         true},
        {"1000 x 1 in 16 x 65536 tiles",
         1000,
         1,
         PHOTOMETRIC_MINISBLACK,
         {{277, 1}, {322, 16}, {323, 65536}},
         63,
         std::size_t(16) << 16,
         false},
        {"256 x 16 of 65535 samples, strips of a row",
         256,
         16,
         PHOTOMETRIC_MINISBLACK,
         {{277, 65535}, {278, 1}},
         16,
         std::size_t(256) * 65535,
         true},
        {"64 x 64 of 1024 samples in planes",
         64,
         64,
         PHOTOMETRIC_MINISBLACK,
         {{277, 1024}, {278, 64}, {284, 2}},
         1024,
         64 * 64,
         false},
        {"CIE L*a*b* 64 x 1 in 16 x 1048576 tiles (libtiff's conversion)",
         64,
         1,
         PHOTOMETRIC_CIELAB,
         {{277, 3}, {322, 16}, {323, 1048576}},
         4,
         std::size_t(48) << 20,
         true},
    };
    for (const Case& c : cases) {
        Fields fields = c.fields;
        fields.insert(fields.end(),
                      {{256, c.width}, {257, c.height}, {258, 8}, {259, 8}, {262, c.photometric}});
        testing::TempFile hostile(tiff_sharing(fields, c.count, c.decoded), ".tif");
        // The same picture in one plain strip.
        const std::uint32_t spp = c.photometric == PHOTOMETRIC_CIELAB ? 3 : 1;
        testing::TempFile plain(tiff_sharing({{256, c.width},
                                              {257, c.height},
                                              {258, 8},
                                              {259, 8},
                                              {262, std::uint32_t(c.photometric)},
                                              {277, spp}},
                                             1, std::size_t(c.width) * c.height * spp),
                                ".tif");
        std::optional<ConvertResult<DecodedImage>> want, got;
        const double plain_cpu = decode_cpu(plain.path(), want);
        ASSERT_TRUE(*want) << c.name << ": " << want->error().text;
        const double hostile_cpu = decode_cpu(hostile.path(), got);
        if (c.refused) {
            EXPECT_FALSE(*got) << c.name;
            if (!*got) {
                EXPECT_EQ(got->error(), ConvertError::decode(kTooBig)) << c.name << ": " << got->error().text;
            }
        } else {
            EXPECT_TRUE(*got) << c.name << ": " << got->error().text;
            if (*got) {
                EXPECT_EQ(testing::max_difference((*got)->image, (*want)->image), 0) << c.name;
            }
        }
        EXPECT_LT(hostile_cpu, 20 * plain_cpu) << c.name << ": " << hostile_cpu << " s against " << plain_cpu;
    }
}

// libtiff loads the offset and byte count of every strip when it opens a file: a picture of one
// pixel per row in strips of a row has tables four times its own RGBA size. They are refused
// before libtiff allocates them; the same picture in one strip decodes.
TEST(TiffLimits, StripTablesAreBoundedByThePicture) {
    const std::uint32_t rows = 2u << 20;
    const auto fields = [&](std::uint32_t per_strip) {
        return std::vector<std::pair<std::uint16_t, std::uint32_t>>{
            {256, 1}, {257, rows}, {258, 8}, {259, 8}, {262, 1}, {277, 1}, {278, per_strip}};
    };
    testing::TempFile hostile(tiff_sharing(fields(1), rows, 1), ".tif");
    testing::TempFile plain(tiff_sharing(fields(rows), 1, rows), ".tif");
    const long plain_peak =
        testing::child_peak_mib([&] { return bool(decode_image(plain.path(), FileKind::Tiff, 1)); });
    ASSERT_GE(plain_peak, 0);
    const long hostile_peak = testing::child_peak_mib([&] {
        auto got = decode_image(hostile.path(), FileKind::Tiff, 1);
        return !got && got.error() == ConvertError::decode(kTooBig);
    });
    EXPECT_GE(hostile_peak, 0) << "not refused as too large";
    EXPECT_LE(hostile_peak, plain_peak) << "MiB";
}

}  // namespace
}  // namespace pixmill
