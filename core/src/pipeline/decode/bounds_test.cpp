// Each bound of the decoders against the input that it stops: the bound's input costs about what
// the plain picture does, in measures that load does not change (bytes read, system calls, CPU
// time against the plain file in the same test).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>
#include <webp/encode.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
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
using Bytes8 = std::vector<std::uint8_t>;
const char kTooBig[] = "画像が大きすぎてメモリに載りません";
constexpr std::uint64_t kMiB = 1u << 20;

// --- TIFF ---------------------------------------------------------------------------------------

using Fields = std::vector<std::pair<std::uint16_t, std::uint32_t>>;

// A little-endian TIFF of one directory of |fields| (one LONG each) and |count| strips or tiles
// that all share one stream of |decoded| zero bytes, deflated, each claiming |claimed| bytes of
// the file (0: the stream's own size). With |tables_in_hole| the strip tables lie in a hole
// after the stream: every offset and byte count reads as zero.
void write_shared_tiff(testing::StreamedFile& file, const Fields& fields, std::uint32_t count,
                       std::size_t decoded, std::uint32_t claimed = 0, bool tables_in_hole = false) {
    const Bytes8 stream = testing::deflated_zeros(decoded);
    if (claimed == 0) claimed = std::uint32_t(stream.size());
    const std::uint32_t directory_end = 8 + 2 + 12 * std::uint32_t(fields.size() + 2) + 4;
    const std::uint32_t data_at = directory_end + (tables_in_hole || count == 1 ? 0 : 8 * count);
    const std::uint32_t tables_at = tables_in_hole ? data_at + claimed : directory_end;
    const std::vector<testing::TiffField> entries = testing::entries_with_tables(
        fields, count, count == 1 ? data_at : tables_at, count == 1 ? claimed : tables_at + 4 * count);
    testing::TiffWriter w;
    w.directory(entries);
    file.bytes(w.bytes());
    if (!tables_in_hole && count > 1) {
        Bytes8 offsets, counts;
        testing::put_le32(offsets, data_at);
        testing::put_le32(counts, claimed);
        file.repeat(offsets, count).repeat(counts, count);
    }
    file.bytes(stream).hole(claimed - stream.size());
    if (tables_in_hole) file.hole(8ull * count);
}

// Strips that each claim the same megabyte of the file would be read a megabyte each, whatever
// the picture: stored bytes beyond the picture's allowance are refused before any is read;
// a little padding in each is read as any file.
TEST(TiffBounds, StoredBytesFollowThePicture) {
    const Fields picture = {{256, 256}, {257, 256}, {258, 8}, {259, 8}, {262, 1}, {277, 1}};
    testing::StreamedFile plain(".tif");
    write_shared_tiff(plain, picture, 1, 256 * 256);
    const testing::Cost plain_cost =
        testing::cost_of([&] { EXPECT_TRUE(decode_image(plain.path(), FileKind::Tiff, 1)); });
    struct Case {
        const char* name;
        std::uint32_t claimed;  // by each of the 256 strips of a row
        bool decodes;
    } cases[] = {
        {"4 KiB a strip", 4096, true},
        {"1 MiB a strip", std::uint32_t(kMiB), false},
    };
    for (const Case& c : cases) {
        Fields fields = picture;
        fields.push_back({278, 1});
        testing::StreamedFile file(".tif");
        write_shared_tiff(file, fields, 256, 256, c.claimed);
        ConvertResult<DecodedImage> got = unexpected(ConvertError::other(""));
        const testing::Cost spent =
            testing::cost_of([&] { got = decode_image(file.path(), FileKind::Tiff, 1); });
        EXPECT_EQ(bool(got), c.decodes) << c.name;
        if (!got) {
            EXPECT_EQ(got.error(), ConvertError::decode(kTooBig)) << c.name << ": " << got.error().text;
            EXPECT_LT(spent.bytes_read, plain_cost.bytes_read + kMiB) << c.name;
        }
    }
}

// libtiff's conversion decodes each tile whole: many tiles far taller than a one-row picture are
// refused, counted whole, before any is decoded (they would inflate a gigabyte).
TEST(TiffBounds, WholeTilesOfTheConversionAreCountedWhole) {
    // CIE L*a*b*, which only libtiff's conversion reads; each tile just within the allowance
    // of its own share of the picture.
    const std::uint32_t tile_rows = 349520, width = 1024;
    const std::size_t tile_bytes = std::size_t(16) * tile_rows * 3;
    testing::StreamedFile hostile(".tif");
    write_shared_tiff(
        hostile,
        {{256, width}, {257, 1}, {258, 8}, {259, 8}, {262, 8}, {277, 3}, {322, 16}, {323, tile_rows}},
        width / 16, tile_bytes);
    testing::StreamedFile plain(".tif");
    write_shared_tiff(plain, {{256, width}, {257, 1}, {258, 8}, {259, 8}, {262, 8}, {277, 3}}, 1, width * 3);
    std::optional<ConvertResult<DecodedImage>> got;
    const double plain_cpu =
        testing::least_thread_cpu([&] { got.emplace(decode_image(plain.path(), FileKind::Tiff, 1)); });
    ASSERT_TRUE(*got) << (*got).error().text;
    const double hostile_cpu =
        testing::least_thread_cpu([&] { got.emplace(decode_image(hostile.path(), FileKind::Tiff, 1)); });
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error(), ConvertError::decode(kTooBig)) << got->error().text;
    EXPECT_LT(hostile_cpu, 20 * plain_cpu + 0.05) << hostile_cpu << " s against " << plain_cpu;
}

// The strip tables of a picture whose samples lie in separate planes hold a strip for each row
// of each plane: 20,000 planes of 64 rows are 1.28 million entries, far beyond the 64 x 64
// picture, refused before libtiff reads or allocates them.
TEST(TiffBounds, StripTablesCountEveryPlane) {
    const Fields picture = {{256, 64}, {257, 64}, {258, 8}, {259, 8}, {262, 1}};
    testing::StreamedFile plain(".tif");
    Fields one = picture;
    one.push_back({277, 1});
    write_shared_tiff(plain, one, 1, 64 * 64);
    const testing::Cost plain_cost =
        testing::cost_of([&] { EXPECT_TRUE(decode_image(plain.path(), FileKind::Tiff, 1)); });
    Fields planes = picture;
    planes.insert(planes.end(), {{277, 20000}, {278, 1}, {284, 2}});
    testing::StreamedFile hostile(".tif");
    write_shared_tiff(hostile, planes, 64 * 20000, 64, 0, true);
    ConvertResult<DecodedImage> got = unexpected(ConvertError::other(""));
    const testing::Cost spent =
        testing::cost_of([&] { got = decode_image(hostile.path(), FileKind::Tiff, 1); });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), ConvertError::decode(kTooBig)) << got.error().text;
    EXPECT_LT(spent.bytes_read, plain_cost.bytes_read + kMiB);
}

// Palette indices of 1, 2 or 4 bits are taken as they are, and the alpha beside them is scaled
// to 8 bits like grey: a 4-bit alpha of 15 is opaque.
TEST(TiffBounds, SubBytePaletteAlphaIsScaled) {
    for (const int bits : {2, 4})
        for (const bool planar : {false, true}) {
            SCOPED_TRACE(std::to_string(bits) + " bits" + (planar ? ", planar" : ", chunky"));
            const int largest = (1 << bits) - 1, width = largest + 1;
            const fs::path path =
                fs::temp_directory_path() / ("pixmill-subbyte-" + std::to_string(::getpid()) + ".tif");
            TIFF* tif = TIFFOpen(path.c_str(), "w");
            ASSERT_TRUE(tif);
            TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, std::uint32_t(width));
            TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 1u);
            TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 2);
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
            TIFFSetField(tif, TIFFTAG_PLANARCONFIG, planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
            const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
            TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
            std::vector<std::uint16_t> map(3 * std::size_t(width));
            for (int i = 0; i < width; ++i) map[std::size_t(i)] = std::uint16_t(i * 65535 / largest);
            TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data() + width, map.data() + 2 * width);
            // Pixel x: index x, alpha x; |values| packed from the high bits down.
            const auto packed = [&](const std::vector<int>& values) {
                Bytes8 out((values.size() * unsigned(bits) + 7) / 8);
                for (std::size_t i = 0; i < values.size(); ++i) {
                    const std::size_t bit = i * unsigned(bits);
                    out[bit / 8] |= std::uint8_t(values[i] << (8 - bits - int(bit % 8)));
                }
                return out;
            };
            std::vector<int> indices, both;
            for (int x = 0; x < width; ++x) indices.push_back(x), both.insert(both.end(), {x, x});
            if (planar) {
                Bytes8 row = packed(indices);
                TIFFWriteScanline(tif, row.data(), 0, 0);
                TIFFWriteScanline(tif, row.data(), 0, 1);
            } else {
                Bytes8 row = packed(both);
                TIFFWriteScanline(tif, row.data(), 0, 0);
            }
            TIFFClose(tif);
            auto got = decode_image(path, FileKind::Tiff, 1);
            fs::remove(path);
            ASSERT_TRUE(got) << got.error().text;
            for (int x = 0; x < width; ++x) {
                const std::uint8_t* p = got->image.row(0) + 4 * x;
                EXPECT_EQ(p[3], x * 255 / largest) << "alpha of " << x;
                EXPECT_EQ(p[0], x * 255 / largest) << "red of " << x;
            }
        }
}

// --- GIF ----------------------------------------------------------------------------------------

// One full sub-block: its length, 255, and as many bytes.
Bytes8 full_sub_block() {
    Bytes8 b(256, 'c');
    b[0] = 255;
    return b;
}

// Extensions before the first frame are bounded together by what metadata may hold (128 MiB):
// 136 MiB of comments fail as damage when the bound is reached, read no further; a megabyte
// of them is read as any file.
TEST(GifBounds, ExtensionsBeforeTheFirstFrameAreBounded) {
    const Bytes8 one = testing::gif_file(2, 2, {{0, 0, 2, 2}});
    const std::size_t head = 19;  // header, screen and its two colours
    const Bytes8 start(one.begin(), one.begin() + head), rest(one.begin() + head, one.end());
    struct Case {
        const char* name;
        std::uint64_t comment_bytes;
        bool decodes;
    } cases[] = {{"1 MiB of comments", kMiB, true}, {"136 MiB of comments", 136 * kMiB, false}};
    for (const Case& c : cases) {
        testing::StreamedFile file(".gif");
        file.bytes(start)
            .bytes({0x21, 0xFE})
            .repeat(full_sub_block(), c.comment_bytes / 255)
            .bytes({0})
            .bytes(rest);
        const testing::Cost spent = testing::cost_of([&] {
            auto got = decode_image(file.path(), FileKind::Gif, 1);
            EXPECT_EQ(bool(got), c.decodes) << c.name;
            if (!got) {
                EXPECT_EQ(got.error(), ConvertError::decode("GIF data longer than its picture can hold"))
                    << c.name;
            }
            auto animated = is_animated(FileKind::Gif, file.path(), {});
            EXPECT_TRUE(animated && !*animated) << c.name;
        });
        // Twice: the decoder and the animation test.
        EXPECT_LT(spent.bytes_read, 2 * (std::min<std::uint64_t>(c.comment_bytes, 128 * kMiB) + kMiB))
            << c.name;
    }
}

// The animation test stops at the second frame's descriptor: a 1 x 1 picture whose second frame
// declares 65535 x 65535 and carries 64 MiB of data costs what two plain frames do.
TEST(GifBounds, AnimationTestStopsAtTheSecondFrame) {
    const Bytes8 plain_bytes = testing::gif_file(1, 1, {{0, 0, 1, 1}, {0, 0, 1, 1}});
    testing::TempFile plain(plain_bytes, ".gif");
    ConvertResult<bool> got = false;
    const testing::Cost plain_cost =
        testing::cost_of([&] { got = is_animated(FileKind::Gif, plain.path(), {}); });
    ASSERT_TRUE(got && *got);

    // The second frame: a row of 65535 pixels coded, then 64 MiB of sub-blocks before its end.
    const Bytes8 two = testing::gif_file(1, 1, {{0, 0, 1, 1}, {0, 0, 65535, 65535, false, 1}});
    testing::StreamedFile file(".gif");
    file.bytes(Bytes8(two.begin(), two.end() - 2)).repeat(full_sub_block(), 64 * kMiB / 256).bytes({0, 0x3B});
    const testing::Cost spent = testing::cost_of([&] { got = is_animated(FileKind::Gif, file.path(), {}); });
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got);
    EXPECT_LT(spent.bytes_read, plain_cost.bytes_read + kMiB);
}

// --- ISO base media -----------------------------------------------------------------------------

// A meta box far larger than any still image's is refused from its header: neither held nor read.
TEST(IsoBounds, LargeMetaBoxIsNeitherHeldNorRead) {
    testing::StreamedFile file(".avif");
    Bytes8 head;
    testing::put_be(head, 20, 4);
    head.insert(head.end(), {'f', 't', 'y', 'p', 'a', 'v', 'i', 'f', 0, 0, 0, 0, 'a', 'v', 'i', 'f'});
    testing::put_be(head, 8 + 4 + 100 * kMiB, 4);
    head.insert(head.end(), {'m', 'e', 't', 'a', 0, 0, 0, 0});
    file.bytes(head).hole(100 * kMiB);
    const testing::Cost spent = testing::cost_of([&] {
        auto got = decode_image(file.path(), FileKind::Avif, 1);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, ConvertError::Kind::Decode);
        EXPECT_FALSE(read_exif(file.path(), FileKind::Avif).block);
    });
    EXPECT_LT(spent.bytes_read, kMiB);
    const long peak = testing::child_peak_mib([&] { return !decode_image(file.path(), FileKind::Avif, 1); });
    EXPECT_GE(peak, 0);
    EXPECT_LT(peak, 32) << "MiB";
}

struct Box {
    std::uint32_t type;
    Bytes8 bytes;  // the whole box
};

std::vector<Box> boxes_in(const Bytes8& b, std::size_t from, std::size_t to) {
    std::vector<Box> out;
    while (from + 8 <= to) {
        const std::uint32_t size = testing::be32_at(b, from);
        if (size < 8 || size > to - from) break;
        out.push_back({testing::be32_at(b, from + 4),
                       Bytes8(b.begin() + std::ptrdiff_t(from), b.begin() + std::ptrdiff_t(from + size))});
        from += size;
    }
    return out;
}

std::uint32_t fourcc(const char* s) { return testing::be32_at(Bytes8(s, s + 4), 0); }

// Irvine_CA.avif with its meta box rebuilt by |change| (given each child box, answering its
// replacement) after the media data; the old one becomes free space, so every offset holds.
Bytes8 with_meta_changed(const Bytes8& avif, const std::function<Bytes8(const Box&)>& change) {
    for (const Box& top : boxes_in(avif, 0, avif.size())) {
        if (top.type != fourcc("meta")) continue;
        const std::size_t at = std::size_t(
            std::search(avif.begin(), avif.end(), top.bytes.begin(), top.bytes.end()) - avif.begin());
        Bytes8 meta(top.bytes.begin() + 8, top.bytes.begin() + 12);
        for (const Box& child : boxes_in(top.bytes, 12, top.bytes.size())) {
            const Bytes8 b = change(child);
            meta.insert(meta.end(), b.begin(), b.end());
        }
        Bytes8 out = avif;
        std::memcpy(&out[at + 4], "free", 4);
        const Bytes8 moved = testing::iso_box("meta", meta);
        out.insert(out.end(), moved.begin(), moved.end());
        return out;
    }
    ADD_FAILURE() << "no meta box";
    return avif;
}

// The item references: the file's own, then |boxes| more 'cdsc' boxes from item 2, each with
// 65535 references to item 1.
Bytes8 reference_flood(const Box& iref, int boxes) {
    Bytes8 body(iref.bytes.begin() + 8, iref.bytes.end());
    const bool wide = body[0] != 0;
    for (int i = 0; i < boxes; ++i) {
        Bytes8 refs;
        testing::put_be(refs, 2, wide ? 4 : 2);
        testing::put_be(refs, 65535, 2);
        for (int r = 0; r < 65535; ++r) testing::put_be(refs, 1, wide ? 4 : 2);
        const Bytes8 b = testing::iso_box("cdsc", refs);
        body.insert(body.end(), b.begin(), b.end());
    }
    return testing::iso_box("iref", body);
}

// The property associations: the file's own, then |entries| entries for items that do not
// exist, each with 100 associations of property 1.
Bytes8 association_flood(const Box& iprp, int entries) {
    Bytes8 body;
    for (const Box& part : boxes_in(iprp.bytes, 8, iprp.bytes.size())) {
        if (part.type != fourcc("ipma")) {
            body.insert(body.end(), part.bytes.begin(), part.bytes.end());
            continue;
        }
        const std::uint8_t version = part.bytes[8], flags = part.bytes[11];
        const std::uint32_t own = testing::be32_at(part.bytes, 12);
        Bytes8 ipma(part.bytes.begin() + 8, part.bytes.begin() + 12);
        testing::put_be(ipma, own + std::uint32_t(entries), 4);
        ipma.insert(ipma.end(), part.bytes.begin() + 16, part.bytes.end());
        for (int i = 0; i < entries; ++i) {
            testing::put_be(ipma, 1000 + i, version < 1 ? 2 : 4);
            ipma.push_back(100);
            for (int a = 0; a < 100; ++a) testing::put_be(ipma, 1, (flags & 1) ? 2 : 1);
        }
        const Bytes8 b = testing::iso_box("ipma", Bytes8(ipma.begin(), ipma.end()));
        body.insert(body.end(), b.begin(), b.end());
    }
    return testing::iso_box("iprp", body);
}

// Millions of item references or property associations would reach libheif, which keeps them
// all: they are refused from the meta box, which is read once by each reader, before libheif
// sees the file.
TEST(IsoBounds, ReferenceAndAssociationFloodsAreRefusedBeforeLibheif) {
    const fs::path source = testing::data("avif/Irvine_CA.avif");
    if (!fs::exists(source)) GTEST_SKIP() << "no testdata";
    const Bytes8 avif = testing::read_bytes(source);
    const ExifData plain_exif = read_exif(source, FileKind::Avif);
    ASSERT_TRUE(plain_exif.block);
    struct Case {
        const char* name;
        const char* box;
        std::function<Bytes8(const Box&)> flood;
    } cases[] = {
        {"60 x 65535 references", "iref", [](const Box& b) { return reference_flood(b, 60); }},
        {"40000 x 100 associations", "iprp", [](const Box& b) { return association_flood(b, 40000); }},
    };
    const auto read_both = [&](const fs::path& path, bool* decoded) {
        return testing::cost_of([&] {
            *decoded = bool(decode_image(path, FileKind::Avif, 1));
            EXPECT_FALSE(read_exif(path, FileKind::Avif).block) << path;
        });
    };
    const testing::Cost plain = testing::cost_of([&] {
        EXPECT_TRUE(decode_image(source, FileKind::Avif, 1));
        EXPECT_EQ(read_exif(source, FileKind::Avif).block, plain_exif.block);
    });
    for (const Case& c : cases) {
        const Bytes8 bytes = with_meta_changed(
            avif, [&](const Box& b) { return b.type == fourcc(c.box) ? c.flood(b) : b.bytes; });
        testing::StreamedFile file(".avif");
        file.bytes(bytes);
        bool decoded = true;
        const testing::Cost spent = read_both(file.path(), &decoded);
        EXPECT_FALSE(decoded) << c.name;
        // Each reader reads the meta box once, and nothing else of size.
        EXPECT_LT(spent.bytes_read, 2 * bytes.size() + kMiB) << c.name << ": " << bytes.size() << " bytes";
        // libheif took half a second over either flood; refused, it costs what the plain file does.
        EXPECT_LT(spent.cpu_seconds, 10 * plain.cpu_seconds + 0.1)
            << c.name << ": CPU seconds, against " << plain.cpu_seconds << " for the plain file";
        const long peak =
            testing::child_peak_mib([&] { return !decode_image(file.path(), FileKind::Avif, 1); });
        EXPECT_GE(peak, 0) << c.name;
        EXPECT_LT(peak, long(bytes.size() / kMiB) * 2 + 16) << c.name << ": MiB";
    }
}

// --- Positioning --------------------------------------------------------------------------------

#if defined(__x86_64__)
// The |number| system calls of |work|, run in a child that this process traces; -1 when it
// cannot be traced.
long child_system_calls(long number, const std::function<void()>& work) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(3);
        ::raise(SIGSTOP);
        work();
        ::_exit(0);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return -1;
    ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    long calls = 0;
    bool entering = true;
    int signal = 0;
    for (;;) {
        if (::ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(long(signal))) != 0) return -1;
        if (::waitpid(pid, &status, 0) != pid) return -1;
        if (WIFEXITED(status)) return WEXITSTATUS(status) == 0 ? calls : -1;
        if (WIFSIGNALED(status)) return -1;
        signal = 0;
        if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
            if (entering) {
                user_regs_struct regs{};
                ::ptrace(PTRACE_GETREGS, pid, nullptr, &regs);
                if (long(regs.orig_rax) == number) ++calls;
            }
            entering = !entering;
        } else {
            signal = WSTOPSIG(status);
        }
    }
}

// A WebP file of a 4 x 4 picture with |extra| small chunks of an unknown kind before its image.
Bytes8 webp_with_chunks(int extra) {
    std::vector<std::uint8_t> rgba(4 * 4 * 4, 200);
    std::uint8_t* out = nullptr;
    const std::size_t size = WebPEncodeLosslessRGBA(rgba.data(), 4, 4, 16, &out);
    const Bytes8 image(out + 12, out + size);
    WebPFree(out);
    Bytes8 body = {'W', 'E', 'B', 'P'};
    const Bytes8 vp8x = testing::riff_chunk("VP8X", {0, 0, 0, 0, 3, 0, 0, 3, 0, 0});
    body.insert(body.end(), vp8x.begin(), vp8x.end());
    const Bytes8 junk = testing::riff_chunk("junk", {1, 2, 3, 4});
    for (int i = 0; i < extra; ++i) body.insert(body.end(), junk.begin(), junk.end());
    body.insert(body.end(), image.begin(), image.end());
    Bytes8 file = {'R', 'I', 'F', 'F'};
    testing::put_le(file, body.size(), 4);
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

// Readers ask the stream where it stands before each read: a stream positioned once at open
// answers from its own record, so 5,000 chunks cost no more seeks than two.
TEST(Positioning, ManyChunksCostNoSystemCallEach) {
    struct Case {
        int chunks;
        long most_seeks;
    } cases[] = {{2, -1}, {5000, -1}};
    long plain = -1;
    for (Case& c : cases) {
        testing::TempFile file(webp_with_chunks(c.chunks), ".webp");
        c.most_seeks = child_system_calls(SYS_lseek, [&] {
            auto got = decode_image(file.path(), FileKind::WebP, 1);
            if (!got) ::_exit(4);
        });
        ASSERT_GE(c.most_seeks, 0) << c.chunks << " chunks: not decoded, or not traced";
        if (plain < 0) plain = c.most_seeks;
    }
    EXPECT_LE(cases[1].most_seeks, plain + 10) << "seeks of 5000 chunks, against " << plain << " for 2";
}
#endif

}  // namespace
}  // namespace pixmill
