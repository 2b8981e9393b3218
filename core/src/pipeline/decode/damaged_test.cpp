// Pictures whose data ends early or is corrupt fail with the decoder's own text, in every format,
// also where the library only warns; the same layouts whole still decode.

#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/src/pipeline/decode/decode.h"
#include "core/src/pipeline/decode/test_images.h"
#include "core/src/testing/chunks_test_support.h"

namespace pixmill {
namespace {

namespace fs = std::filesystem;
using Bytes8 = std::vector<std::uint8_t>;

constexpr int kWidth = 64, kHeight = 48;

// A little-endian TIFF of kWidth x kHeight in strips of 16 rows, written by libtiff: RGB (or,
// for |photometric| YCbCr, RGB converted by the JPEG codec) or, for the fax codecs, bilevel.
Bytes8 strip_tiff(int compression, int photometric) {
    static std::atomic<int> counter{0};
    const auto path = fs::temp_directory_path() / ("pixmill-damaged-" + std::to_string(::getpid()) + "-" +
                                                   std::to_string(counter++) + ".tif");
    TIFF* tif = TIFFOpen(path.c_str(), "wl");
    const bool bilevel = photometric == PHOTOMETRIC_MINISWHITE;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, std::uint32_t(kWidth));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, std::uint32_t(kHeight));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, bilevel ? 1 : 3);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bilevel ? 1 : 8);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
    if (photometric == PHOTOMETRIC_YCBCR) TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16);
    std::vector<std::uint8_t> row(std::size_t(TIFFScanlineSize(tif)));
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            if (bilevel) {
                if ((x / 4 + y / 4) % 2)
                    row[std::size_t(x / 8)] |= std::uint8_t(0x80 >> (x % 8));
                else
                    row[std::size_t(x / 8)] &= std::uint8_t(~(0x80 >> (x % 8)));
            } else {
                std::uint8_t* p = row.data() + x * 3;
                p[0] = std::uint8_t(x * 4), p[1] = std::uint8_t(y * 5), p[2] = std::uint8_t((x * y) & 255);
            }
        }
        TIFFWriteScanline(tif, row.data(), std::uint32_t(y), 0);
    }
    TIFFClose(tif);
    auto bytes = testing::read_bytes(path);
    fs::remove(path);
    return bytes;
}

// The strips as stored, each cut to half its bytes: the byte counts say less, the file is as long.
Bytes8 strips_cut_in_half(Bytes8 tiff) {
    const std::size_t ifd = testing::le_at(tiff, 4, 4);
    for (std::uint32_t i = 0, n = testing::le_at(tiff, ifd, 2); i < n; ++i) {
        const std::size_t at = ifd + 2 + 12 * i;
        if (testing::le_at(tiff, at, 2) != TIFFTAG_STRIPBYTECOUNTS) continue;
        const int size = testing::le_at(tiff, at + 2, 2) == TIFF_SHORT ? 2 : 4;
        const std::uint32_t count = testing::le_at(tiff, at + 4, 4);
        const std::size_t values =
            count * std::uint32_t(size) <= 4 ? at + 8 : testing::le_at(tiff, at + 8, 4);
        for (std::uint32_t k = 0; k < count; ++k) {
            const std::size_t p = values + std::size_t(k) * std::size_t(size);
            const std::uint32_t half = testing::le_at(tiff, p, size) / 2;
            testing::set_le(tiff, p, half, size);
        }
    }
    return tiff;
}

// |tiff| with the first directory's entry |tag|, a SHORT or LONG held in the entry, set to |value|.
Bytes8 with_tag(Bytes8 tiff, std::uint16_t tag, std::uint32_t value) {
    const std::size_t ifd = testing::le_at(tiff, 4, 4);
    for (std::uint32_t i = 0, n = testing::le_at(tiff, ifd, 2); i < n; ++i) {
        const std::size_t at = ifd + 2 + 12 * i;
        if (testing::le_at(tiff, at, 2) != tag) continue;
        testing::set_le(tiff, at + 8, value, testing::le_at(tiff, at + 2, 2) == TIFF_SHORT ? 2 : 4);
    }
    return tiff;
}

void put_chunk(Bytes8& out, const char* type, const Bytes8& data, bool bad_crc = false) {
    Bytes8 chunk = testing::png_chunk(type, data);
    if (bad_crc) chunk.back() ^= 1;
    out.insert(out.end(), chunk.begin(), chunk.end());
}

// The zlib stream of a kWidth x kHeight RGB8 PNG's rows, |extra| bytes of rows beyond the picture.
Bytes8 png_stream(std::size_t extra = 0) {
    Bytes8 rows;
    for (int y = 0; y < kHeight; ++y) {
        rows.push_back(0);
        for (int x = 0; x < kWidth * 3; ++x) rows.push_back(std::uint8_t(x * 3 + y));
    }
    rows.resize(rows.size() + extra);
    Bytes8 z(compressBound(uLong(rows.size())));
    uLongf size = uLongf(z.size());
    compress(z.data(), &size, rows.data(), uLong(rows.size()));
    z.resize(size);
    return z;
}

Bytes8 png_file(const Bytes8& idat, bool bad_crc = false) {
    Bytes8 out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    Bytes8 ihdr;
    testing::put_be32(ihdr, kWidth);
    testing::put_be32(ihdr, kHeight);
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
    put_chunk(out, "IHDR", ihdr);
    put_chunk(out, "IDAT", idat, bad_crc);
    put_chunk(out, "IEND", {});
    return out;
}

Bytes8 first(const Bytes8& bytes, std::size_t n) {
    return Bytes8(bytes.begin(), bytes.begin() + std::ptrdiff_t(n));
}

TEST(DamagedData, FailsWithTheDecodersText) {
    const char kOs[] = "OSのデコーダーで読めませんでした";
    const Bytes8 z = png_stream();
    Bytes8 bad_check = z;
    bad_check.back() ^= 1;  // the stream's Adler-32
    const Bytes8 gif = testing::gif_file(kWidth, kHeight, {{0, 0, kWidth, kHeight}});
    const Bytes8 heic = testing::read_bytes(testing::data("heif/with-alpha-512x512.heic"));
    const Bytes8 avif = testing::read_bytes(testing::data("avif/fox.profile0.8bpc.yuv420.avif"));
    ASSERT_FALSE(heic.empty() || avif.empty());
    struct Case {
        const char* name;
        FileKind kind;
        std::function<Bytes8()> whole, damaged;
        const char* text;  // within the error's text
    };
    const auto cut_strips = [](const char* name, int compression, int photometric, const char* text) {
        return Case{name, FileKind::Tiff, [=] { return strip_tiff(compression, photometric); },
                    [=] { return strips_cut_in_half(strip_tiff(compression, photometric)); }, text};
    };
    const Case cases[] = {
        // libjpeg only warns; libtiff passed the warning on and the lower rows came out grey.
        cut_strips("TIFF, JPEG strips cut, RGB", COMPRESSION_JPEG, PHOTOMETRIC_RGB,
                   "Premature end of JPEG file"),
        cut_strips("TIFF, JPEG strips cut, YCbCr", COMPRESSION_JPEG, PHOTOMETRIC_YCBCR,
                   "Premature end of JPEG file"),
        // The fax codecs also only warn, of the cut or of the bytes after it.
        cut_strips("TIFF, Group 4 strips cut", COMPRESSION_CCITTFAX4, PHOTOMETRIC_MINISWHITE, "Fax4Decode"),
        cut_strips("TIFF, deflate strips cut", COMPRESSION_ADOBE_DEFLATE, PHOTOMETRIC_RGB, "ZIPDecode"),
        cut_strips("TIFF, LZW strips cut", COMPRESSION_LZW, PHOTOMETRIC_RGB, "LZWDecode"),
        {"PNG, IDAT cut", FileKind::Png, [&] { return png_file(z); },
         [&] { return png_file(first(z, z.size() / 2)); }, "Not enough image data"},
        {"PNG, IDAT with a bad CRC", FileKind::Png, [&] { return png_file(z); },
         [&] { return png_file(z, true); }, "IDAT: CRC error"},
        {"PNG, image data with a bad check", FileKind::Png, [&] { return png_file(z); },
         [&] { return png_file(bad_check); }, "incorrect data check"},
        {"PNG, file cut in IDAT", FileKind::Png, [&] { return png_file(z); },
         [&] { return first(png_file(z), 8 + 25 + 8 + z.size() / 2); }, "unexpected end of PNG data"},
        {"GIF, cut mid-image", FileKind::Gif, [&] { return gif; }, [&] { return first(gif, gif.size() / 2); },
         "Failed to read"},
        // The picture is whole but the file ends without its trailer, like a JPEG without EOI.
        {"GIF, no trailer", FileKind::Gif, [&] { return gif; }, [&] { return first(gif, gif.size() - 1); },
         "Failed to read"},
        {"HEIC, cut in its coded data", FileKind::Heif, [&] { return heic; },
         [&] { return first(heic, heic.size() * 3 / 4); }, kOs},
        {"AVIF, cut in its coded data", FileKind::Avif, [&] { return avif; },
         [&] { return first(avif, avif.size() * 3 / 4); }, kOs},
    };
    for (const auto& c : cases) {
        testing::TempFile whole(c.whole(), ".img"), damaged(c.damaged(), ".img");
        auto good = decode_image(whole.path(), c.kind, 1);
        ASSERT_TRUE(good) << c.name << ": " << good.error().text;
        auto got = decode_image(damaged.path(), c.kind, 1);
        ASSERT_FALSE(got) << c.name << ": decoded, " << testing::mean_difference(got->image, good->image)
                          << " levels off the whole file";
        EXPECT_EQ(got.error().kind, ConvertError::Kind::Decode) << c.name;
        EXPECT_NE(got.error().text.find(c.text), std::string::npos) << c.name << ": " << got.error().text;
    }
}

// Bytes beyond a complete picture, and damage to what is not the picture, fail nothing: the
// format's own checkers pass these, or only warn.
TEST(DamagedData, WholePicturesWithDamageBesideThemDecode) {
    // A last JPEG strip coded taller than the picture needs, which libtiff reads with a warning.
    for (const int photometric : {PHOTOMETRIC_RGB, PHOTOMETRIC_YCBCR}) {
        const Bytes8 tiff = strip_tiff(COMPRESSION_JPEG, photometric);
        testing::TempFile whole(tiff, ".tif"),
            shorter(with_tag(tiff, TIFFTAG_IMAGELENGTH, kHeight - 8), ".tif");
        const auto reference = decode_image(whole.path(), FileKind::Tiff, 1);
        const auto got = decode_image(shorter.path(), FileKind::Tiff, 1);
        ASSERT_TRUE(reference && got) << photometric << ": " << (got ? "" : got.error().text);
        ASSERT_EQ(got->image.height(), std::uint32_t(kHeight - 8));
        for (std::uint32_t y = 0; y < got->image.height(); ++y)
            ASSERT_EQ(std::memcmp(got->image.row(y), reference->image.row(y), got->image.stride()), 0)
                << photometric << " row " << y;
    }

    const Bytes8 z = png_stream();
    Bytes8 extra = z;
    extra.insert(extra.end(), {1, 2, 3, 4});
    const Bytes8 plain_png = png_file(z);
    Bytes8 bad_text = first(plain_png, plain_png.size() - 12);  // before IEND
    put_chunk(bad_text, "tEXt", {'a', 0, 'b'}, true);
    put_chunk(bad_text, "IEND", {});
    testing::TempFile plain(plain_png, ".png");
    const auto reference = decode_image(plain.path(), FileKind::Png, 1);
    ASSERT_TRUE(reference);
    struct Case {
        const char* name;
        Bytes8 bytes;
    } cases[] = {
        {"bytes after the zlib stream", png_file(extra)},
        {"rows beyond the picture's", png_file(png_stream(kWidth * 3 + 1))},
        {"a text chunk after IDAT with a bad CRC", bad_text},
    };
    for (const auto& c : cases) {
        testing::TempFile file(c.bytes, ".png");
        auto got = decode_image(file.path(), FileKind::Png, 1);
        ASSERT_TRUE(got) << c.name << ": " << got.error().text;
        EXPECT_EQ(testing::max_difference(got->image, reference->image), 0) << c.name;
    }
}

}  // namespace
}  // namespace pixmill
