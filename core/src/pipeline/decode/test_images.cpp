/*
 * Makes inputs for the decoder tests: paths into the test data, pixel-difference measures between
 * two images, temporary files deleted with their owner, and small images written with libjpeg,
 * libtiff, giflib and zlib. Some helpers then edit the written bytes to make headers that claim
 * more than the data holds, or scans that repeat. libtiff writes to a path, so the TIFF helpers
 * write a temporary file, read it back with read_bytes and remove it. Temporary names carry the
 * process id, and most also carry a per-function counter, so calls from one process do not
 * overwrite each other.
 */
#include "core/src/pipeline/decode/test_images.h"

#include <gif_lib.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

// clang-format off: libjpeg needs size_t and FILE declared before it.
#include <jpeglib.h>

#include <cstdio>
// clang-format on

namespace pixmill::testing {

std::filesystem::path data(const std::string& relative) {
    // PIXMILL_TESTDATA_DIR is a build-time path, and |relative| names a file under it.
    return std::filesystem::path(PIXMILL_TESTDATA_DIR) / relative;
}

double mean_difference(const Image& a, const Image& b) {
    // Images of different sizes score 1e9, far above the largest possible mean of 255, so any
    // tolerance check fails.
    if (a.width() != b.width() || a.height() != b.height()) return 1e9;
    double sum = 0;
    for (std::size_t i = 0; i < a.byte_size(); ++i) sum += std::abs(int(a.data()[i]) - int(b.data()[i]));
    // Averaged over every byte, alpha included; two empty images score 0.
    return a.byte_size() ? sum / double(a.byte_size()) : 0;
}

int max_difference(const Image& a, const Image& b) {
    // 1 << 20 is above the largest possible byte difference of 255.
    if (a.width() != b.width() || a.height() != b.height()) return 1 << 20;
    int worst = 0;
    for (std::size_t i = 0; i < a.byte_size(); ++i)
        worst = std::max(worst, std::abs(int(a.data()[i]) - int(b.data()[i])));
    return worst;
}

TempFile::TempFile(const std::vector<std::uint8_t>& bytes, const std::string& suffix) {
    // The counter is shared by all TempFile objects in the process, so two files made in one test
    // get different names.
    static std::atomic<int> counter{0};
    m_path = std::filesystem::temp_directory_path() /
             ("pixmill-decode-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + suffix);
    // The file is written in full by the time the constructor returns; the stream closes as it
    // leaves scope.
    std::ofstream out(m_path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

TempFile::~TempFile() {
    std::error_code ec;
    // The error_code form does not throw, so a file that is already gone does not throw from the
    // destructor.
    std::filesystem::remove(m_path, ec);
}

// Reads the whole file and then keeps at most |limit| bytes from its start.
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() > limit) bytes.resize(limit);
    return bytes;
}

// A PNG that declares width x height as 8-bit RGBA (colour type 6) but whose image data holds no
// rows. A reader can take the size from its header, but not a single pixel.
std::vector<std::uint8_t> png_header_only(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    auto chunk = [&](const char* type, std::vector<std::uint8_t> body) {
        const std::uint32_t n = std::uint32_t(body.size());
        // PNG chunk lengths are big-endian and count the body only.
        for (int s = 24; s >= 0; s -= 8) png.push_back(std::uint8_t(n >> s));
        std::vector<std::uint8_t> typed(type, type + 4);
        typed.insert(typed.end(), body.begin(), body.end());
        png.insert(png.end(), typed.begin(), typed.end());
        // The CRC covers the type and the body but not the length, and zlib's crc32 starting from
        // 0 is the CRC PNG uses.
        const std::uint32_t crc = std::uint32_t(crc32(0, typed.data(), uInt(typed.size())));
        for (int s = 24; s >= 0; s -= 8) png.push_back(std::uint8_t(crc >> s));
    };
    std::vector<std::uint8_t> ihdr;
    for (std::uint32_t v : {width, height})
        for (int s = 24; s >= 0; s -= 8) ihdr.push_back(std::uint8_t(v >> s));
    // Bit depth 8, colour type 6, then compression, filter and interlace methods all 0.
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
    chunk("IHDR", ihdr);
    chunk("IDAT", {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});  // an empty zlib stream
    chunk("IEND", {});
    return png;
}

namespace {

// One libjpeg compression into memory: `configure` runs after the defaults,
// `fill(row, y)` writes each row.
template <class Configure, class Fill>
std::vector<std::uint8_t> compress_jpeg(int width, int height, int components, J_COLOR_SPACE space,
                                        Configure configure, Fill fill) {
    // Compresses one image into memory: configure runs after the libjpeg defaults, and fill writes
    // each row.
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // libjpeg allocates the output buffer itself and sets out and size when compression finishes.
    // The buffer is freed below once its bytes are copied.
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = JDIMENSION(width);
    cinfo.image_height = JDIMENSION(height);
    cinfo.input_components = components;
    cinfo.in_color_space = space;
    // jpeg_set_defaults reads in_color_space, so the input colour space must be set before it.
    // Configure runs after it so that its settings override the defaults.
    jpeg_set_defaults(&cinfo);
    configure(cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<std::uint8_t> row(std::size_t(width) * std::size_t(components));
    // fill gets the index of the row about to be written, and writes width * components bytes into
    // it.
    while (cinfo.next_scanline < cinfo.image_height) {
        fill(row, int(cinfo.next_scanline));
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&cinfo, &r, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::vector<std::uint8_t> bytes(out, out + size);
    std::free(out);
    return bytes;
}

}  // namespace

// Every pixel gets the same four values. ycck only chooses how the JPEG stores them, and the input
// is CMYK either way.
std::vector<std::uint8_t> cmyk_jpeg(int width, int height, const std::uint8_t adobe_cmyk[4], bool ycck) {
    return compress_jpeg(
        width, height, 4, JCS_CMYK,
        [&](jpeg_compress_struct& cinfo) {
            jpeg_set_colorspace(&cinfo, ycck ? JCS_YCCK : JCS_CMYK);
            // Quality 95, limited to baseline quantisation tables.
            jpeg_set_quality(&cinfo, 95, TRUE);
        },
        [&](std::vector<std::uint8_t>& row, int) {
            for (int x = 0; x < width; ++x) std::copy(adobe_cmyk, adobe_cmyk + 4, row.begin() + x * 4);
        });
}

// Red is x and green is y, each cut to 8 bits, and blue is 0; the whole image is one strip. The
// temporary name has no counter, so two calls in the same process share one path.
std::vector<std::uint8_t> rgb_tiff(int width, int height, int orientation) {
    const auto path =
        std::filesystem::temp_directory_path() / ("pixmill-tiff-" + std::to_string(::getpid()) + ".tif");
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, std::uint32_t(width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, std::uint32_t(height));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, std::uint16_t(orientation));
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, std::uint32_t(height));
    std::vector<std::uint8_t> row(std::size_t(width) * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x)
            row[std::size_t(x) * 3] = std::uint8_t(x), row[std::size_t(x) * 3 + 1] = std::uint8_t(y),
                                 row[std::size_t(x) * 3 + 2] = 0;
        TIFFWriteScanline(tif, row.data(), std::uint32_t(y), 0);
    }
    TIFFClose(tif);
    auto bytes = read_bytes(path);
    std::filesystem::remove(path);
    return bytes;
}

// Builds a progressive RGB JPEG with a fixed pattern, then repeats one scan so that the file holds
// |scans| scans. It returns an empty vector when libjpeg's progression does not have the expected
// 10 scans.
std::vector<std::uint8_t> progressive_jpeg(int width, int height, int scans) {
    int own_scans = 0;
    std::vector<std::uint8_t> bytes = compress_jpeg(
        width, height, 3, JCS_RGB,
        [&](jpeg_compress_struct& cinfo) {
            jpeg_simple_progression(&cinfo);
            own_scans = cinfo.num_scans;
        },
        [&](std::vector<std::uint8_t>& row, int y) {
            for (int x = 0; x < width; ++x)
                for (int c = 0; c < 3; ++c)
                    row[std::size_t(x) * 3 + c] = std::uint8_t((x * 7 + y * 3 + c * 50) & 255);
        });
    // The DC refinement scan (the seventh of libjpeg's ten) reads the same bits whatever came
    // before it, so copies of it right after it stay decodable.
    std::vector<std::size_t> sos;
    // The search starts past the start-of-image marker. Entropy-coded data stuffs every 0xFF with
    // a following 0x00, so 0xFF 0xDA there can only be a start-of-scan marker.
    for (std::size_t i = 2; i + 1 < bytes.size(); ++i)
        if (bytes[i] == 0xFF && bytes[i + 1] == 0xDA) sos.push_back(i);
    if (sos.size() != 10 || own_scans != 10) return {};
    // From the seventh marker up to the eighth: the seventh scan with its header.
    const std::vector<std::uint8_t> scan(bytes.begin() + std::ptrdiff_t(sos[6]),
                                         bytes.begin() + std::ptrdiff_t(sos[7]));
    std::vector<std::uint8_t> copies;
    // scans - 10 copies are made, so 15 gives 5 copies and 15 scans in all; 10 or fewer gives
    // none.
    for (int i = own_scans; i < scans; ++i) copies.insert(copies.end(), scan.begin(), scan.end());
    // The copies go right after the original seventh scan, ahead of the remaining three.
    bytes.insert(bytes.begin() + std::ptrdiff_t(sos[7]), copies.begin(), copies.end());
    return bytes;
}

// Takes an 8x8 JPEG and rewrites the size in its first baseline or extended frame header, so the
// header declares width x height over 8x8 worth of data.
std::vector<std::uint8_t> jpeg_declaring(std::uint16_t width, std::uint16_t height) {
    const std::uint8_t grey[4] = {0, 0, 0, 0};
    std::vector<std::uint8_t> bytes = cmyk_jpeg(8, 8, grey, false);
    for (std::size_t i = 2; i + 9 < bytes.size(); ++i)
        if (bytes[i] == 0xFF && (bytes[i + 1] == 0xC0 || bytes[i + 1] == 0xC1)) {
            // After the marker come a 2-byte length and a 1-byte precision, then height and width,
            // each big-endian.
            bytes[i + 5] = std::uint8_t(height >> 8), bytes[i + 6] = std::uint8_t(height);
            bytes[i + 7] = std::uint8_t(width >> 8), bytes[i + 8] = std::uint8_t(width);
            break;
        }
    return bytes;
}

namespace {

// The giflib output callback: it appends to the vector held in UserData and returns n to report
// every byte written.
int write_to_vector(GifFileType* gif, const GifByteType* data, int n) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(gif->UserData);
    out->insert(out->end(), data, data + n);
    return n;
}

}  // namespace

// Frames are filled with colour 1 of a two-entry black-and-white map. When rows_coded is not
// negative, only that many rows are coded. The frame's descriptor is then patched after writing to
// declare its full height, so a frame can claim more rows than its data holds.
std::vector<std::uint8_t> gif_file(int screen_width, int screen_height, const std::vector<GifFrame>& frames,
                                   const std::vector<std::uint8_t>& icc) {
    std::vector<std::uint8_t> bytes;
    int error = 0;
    GifFileType* gif = EGifOpen(&bytes, write_to_vector, &error);
    GifColorType colours[2] = {{0, 0, 0}, {255, 255, 255}};
    ColorMapObject* map = GifMakeMapObject(2, colours);
    // Marks the file as GIF89a, the version that carries extension blocks.
    EGifSetGifVersion(gif, true);
    EGifPutScreenDesc(gif, screen_width, screen_height, 1, 0, map);
    if (!icc.empty()) {
        EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE);
        // The first block of an application extension is its 11-byte identifier.
        EGifPutExtensionBlock(gif, 11, "ICCRGBG1012");
        // The profile follows in sub-blocks of at most 255 bytes, so 600 bytes go as 255, 255 and
        // 90.
        for (std::size_t at = 0; at < icc.size(); at += 255)
            EGifPutExtensionBlock(gif, int(std::min<std::size_t>(255, icc.size() - at)), icc.data() + at);
        EGifPutExtensionTrailer(gif);
    }
    std::vector<std::size_t> patches;  // where the descriptor's height is to be restored
    for (const GifFrame& f : frames) {
        const int coded = f.rows_coded < 0 ? f.height : f.rows_coded;
        // The descriptor begins where the bytes written so far end. Its height sits 7 bytes
        // further on, after the separator byte and the 2-byte left, top and width fields.
        patches.push_back(bytes.size() + 1 + 6);
        EGifPutImageDesc(gif, f.left, f.top, f.width, coded, f.interlaced, nullptr);
        std::vector<GifPixelType> line(std::size_t(f.width), 1);
        for (int y = 0; y < coded; ++y) EGifPutLine(gif, line.data(), f.width);
    }
    EGifCloseFile(gif, &error);
    GifFreeMapObject(map);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // GIF fields are little-endian, so a height of 300 is stored as 44, 1.
        bytes[patches[i]] = std::uint8_t(frames[i].height & 255);
        bytes[patches[i] + 1] = std::uint8_t(frames[i].height >> 8);
    }
    return bytes;
}

// Writes a 32-bit float RGB(A) TIFF, deflate-compressed, as strips of 5 rows or as 16x16 tiles,
// with samples either interleaved or in separate planes. Red is -0.5 at x = 0 and 2.0 at x = 1,
// both outside 0 to 1, and x / (width - 1) elsewhere. Green is 0.5, blue is y / (height - 1), and
// alpha is 0.25. |extra_sample| is the value stored for the alpha's ExtraSamples tag.
std::vector<std::uint8_t> float_tiff(int width, int height, bool alpha, bool tiled, bool planar,
                                     int extra_sample) {
    static std::atomic<int> counter{0};
    const auto path =
        std::filesystem::temp_directory_path() /
        ("pixmill-float-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tif");
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    const int spp = alpha ? 4 : 3;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, std::uint32_t(width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, std::uint32_t(height));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 32);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    if (alpha) {
        const std::uint16_t extra[1] = {std::uint16_t(extra_sample)};
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    const auto value = [&](int x, int y, int c) -> float {
        if (c == 3) return 0.25f;
        if (c == 1) return 0.5f;
        // With a width of 5, x = 2 gives 0.5 and x = 4 gives 1.0.
        if (c == 0) return x == 0 ? -0.5f : x == 1 ? 2.0f : float(x) / float(width - 1);
        return float(y) / float(height - 1);
    };
    if (tiled) {
        const int tw = 16, th = 16;
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, tw);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, th);
        std::vector<float> tile(std::size_t(tw) * th * std::size_t(spp));
        // With separate planes, every tile of plane 0 is written before plane 1, and each plane's
        // tile holds one sample per pixel.
        for (int plane = 0; plane < (planar ? spp : 1); ++plane)
            for (int ty = 0; ty < height; ty += th)
                for (int tx = 0; tx < width; tx += tw) {
                    // Edge tiles go past the image. The zero fill leaves the part outside it at
                    // 0.0, because those pixels are skipped below.
                    std::fill(tile.begin(), tile.end(), 0.0f);
                    for (int y = 0; y < th; ++y)
                        for (int x = 0; x < tw; ++x) {
                            if (tx + x >= width || ty + y >= height) continue;
                            if (planar)
                                tile[std::size_t(y) * tw + std::size_t(x)] = value(tx + x, ty + y, plane);
                            else
                                for (int c = 0; c < spp; ++c)
                                    tile[(std::size_t(y) * tw + std::size_t(x)) * std::size_t(spp) +
                                         std::size_t(c)] = value(tx + x, ty + y, c);
                        }
                    TIFFWriteTile(tif, tile.data(), std::uint32_t(tx), std::uint32_t(ty), 0,
                                  std::uint16_t(plane));
                }
    } else {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, std::uint32_t(5));
        std::vector<float> row(std::size_t(width) * std::size_t(spp));
        // With separate planes, all rows of one plane are written before the next, in the order
        // libtiff takes scanlines for that layout.
        for (int plane = 0; plane < (planar ? spp : 1); ++plane)
            for (int y = 0; y < height; ++y) {
                for (int x = 0; x < width; ++x)
                    if (planar)
                        row[std::size_t(x)] = value(x, y, plane);
                    else
                        for (int c = 0; c < spp; ++c)
                            row[std::size_t(x) * std::size_t(spp) + std::size_t(c)] = value(x, y, c);
                TIFFWriteScanline(tif, row.data(), std::uint32_t(y), std::uint16_t(plane));
            }
    }
    TIFFClose(tif);
    auto bytes = read_bytes(path);
    std::filesystem::remove(path);
    return bytes;
}

// Writes an LZW TIFF with the horizontal predictor, in the byte order, sample layout, bit depth
// and photometric that |layout| names. |sample(x, y, s)| supplies each sample value. Photometric
// RGB has 3 colour samples, separated (given the CMYK inkset) has 4, and any other has 1, with
// |layout.extra| samples added after them.
std::vector<std::uint8_t> layout_tiff(const TiffLayout& layout, int width, int height,
                                      const std::function<std::uint32_t(int x, int y, int s)>& sample,
                                      const std::vector<std::uint16_t>& palette) {
    static std::atomic<int> counter{0};
    const auto path =
        std::filesystem::temp_directory_path() /
        ("pixmill-layout-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tif");
    TIFF* tif = TIFFOpen(path.c_str(), layout.big_endian ? "wb" : "wl");
    const int colours = layout.photometric == PHOTOMETRIC_RGB         ? 3
                        : layout.photometric == PHOTOMETRIC_SEPARATED ? 4
                                                                      : 1;
    const int spp = colours + int(layout.extra.size());
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, std::uint32_t(width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, std::uint32_t(height));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, layout.bits);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, layout.photometric);
    if (layout.photometric == PHOTOMETRIC_SEPARATED) TIFFSetField(tif, TIFFTAG_INKSET, INKSET_CMYK);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, layout.planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    if (!layout.extra.empty())
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, int(layout.extra.size()), layout.extra.data());
    if (layout.photometric == PHOTOMETRIC_PALETTE) {
        const std::size_t n = std::size_t(1) << layout.bits;
        std::vector<std::uint16_t> map = palette;
        // The colour map needs 2^bits entries per channel: with 4 bits that is 16 each, 48 in all.
        // The given palette is cut or padded with zeros to that length, and its thirds go in as
        // red, green and blue.
        map.resize(3 * n);
        TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data() + n, map.data() + 2 * n);
    }
    const int planes = layout.planar ? spp : 1, per = layout.planar ? 1 : spp;
    // 8 bits give 1 byte per sample and 16 give 2.
    const std::size_t bytes = std::size_t(layout.bits / 8);
    // Writes the samples of |count| pixels from (x, y) on into |out|.
    const auto fill = [&](std::uint8_t* out, int x, int y, int count, int plane) {
        for (int i = 0; i < count; ++i)
            for (int s = 0; s < per; ++s) {
                // In a separate plane the plane number is the sample index; interleaved, each
                // pixel's |per| samples are numbered 0 to per - 1.
                const std::uint32_t v = sample(x + i, y, layout.planar ? plane : s);
                const std::size_t at = std::size_t(i * per + s);
                if (bytes == 1)
                    out[at] = std::uint8_t(v);
                else
                    reinterpret_cast<std::uint16_t*>(out)[at] = std::uint16_t(v);
            }
    };
    if (layout.tiled) {
        const int side = 16;
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, side);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, side);
        // One tile holds 16 x 16 pixels of |per| samples each.
        std::vector<std::uint8_t> tile(std::size_t(side * side * per) * bytes);
        for (int plane = 0; plane < planes; ++plane)
            for (int ty = 0; ty < height; ty += side)
                for (int tx = 0; tx < width; tx += side) {
                    std::fill(tile.begin(), tile.end(), std::uint8_t(0));
                    // Rows below the image and columns past its right edge stay zero: count is cut
                    // to width - tx, so for a width of 20 the second column of tiles fills 4
                    // pixels per row.
                    for (int y = ty; y < std::min(height, ty + side); ++y)
                        fill(tile.data() + std::size_t((y - ty) * side * per) * bytes, tx, y,
                             std::min(side, width - tx), plane);
                    TIFFWriteTile(tif, tile.data(), std::uint32_t(tx), std::uint32_t(ty), 0,
                                  std::uint16_t(plane));
                }
    } else {
        // Strips of 5 rows, so a height of 12 gives strips of 5, 5 and 2 rows.
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, std::uint32_t(5));
        std::vector<std::uint8_t> row(std::size_t(width * per) * bytes);
        for (int plane = 0; plane < planes; ++plane)
            for (int y = 0; y < height; ++y) {
                fill(row.data(), 0, y, width, plane);
                TIFFWriteScanline(tif, row.data(), std::uint32_t(y), std::uint16_t(plane));
            }
    }
    TIFFClose(tif);
    auto bytes_read = read_bytes(path);
    std::filesystem::remove(path);
    return bytes_read;
}

}  // namespace pixmill::testing
