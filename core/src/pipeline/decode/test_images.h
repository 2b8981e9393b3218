#pragma once

// Helpers for the decoding tests: conformance file paths, pixel comparison and small fixtures
// written at test time.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/src/base/image.h"

namespace pixmill::testing {

std::filesystem::path data(const std::string& relative);

// The mean absolute difference over all channels, or a large number when the sizes differ.
double mean_difference(const Image& a, const Image& b);
int max_difference(const Image& a, const Image& b);

// A temporary file holding |bytes|, removed with the object.
class TempFile {
public:
    TempFile(const std::vector<std::uint8_t>& bytes, const std::string& suffix);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path, std::size_t limit = SIZE_MAX);

// A PNG whose header declares |width| x |height| with RGBA8 pixels but whose pixel data is empty.
std::vector<std::uint8_t> png_header_only(std::uint32_t width, std::uint32_t height);

// A 4-component JPEG of |width| x |height| in one flat colour given as Adobe (inverted) CMYK;
// |ycck| stores it as YCCK.
std::vector<std::uint8_t> cmyk_jpeg(int width, int height, const std::uint8_t adobe_cmyk[4], bool ycck);

// An 8-bit RGB TIFF (little-endian) whose pixel (x, y) is (x, y, 0), with an orientation tag.
std::vector<std::uint8_t> rgb_tiff(int width, int height, int orientation);

// A progressive JPEG of |width| x |height| whose last scan is repeated until the file holds
// |scans| scans (libjpeg takes the repeats with a warning and decodes each).
std::vector<std::uint8_t> progressive_jpeg(int width, int height, int scans);

// A baseline 8 x 8 JPEG whose frame header is changed to declare |width| x |height|.
std::vector<std::uint8_t> jpeg_declaring(std::uint16_t width, std::uint16_t height);

struct GifFrame {
    int left = 0, top = 0, width = 1, height = 1;
    bool interlaced = false;
    int rows_coded = -1;  // rows actually coded (-1: all); the descriptor still says |height|
};

// A GIF with a two-colour table (black, white) whose frames are all white, and optionally an
// ICCRGBG1 application extension holding |icc| before the first frame.
std::vector<std::uint8_t> gif_file(int screen_width, int screen_height, const std::vector<GifFrame>& frames,
                                   const std::vector<std::uint8_t>& icc = {});

// A 32-bit floating-point RGB(A) TIFF whose pixel (x, y) holds red x / (width - 1) and blue
// y / (height - 1) (outside 0..1 at column 0: -0.5, and at column 1: 2.0), green 0.5, alpha
// 0.25 when |alpha|.
std::vector<std::uint8_t> float_tiff(int width, int height, bool alpha, bool tiled, bool planar,
                                     int extra_sample);

// How layout_tiff stores a picture.
struct TiffLayout {
    int photometric = 2;  // PHOTOMETRIC_*; 5 (separated) is written as CMYK
    int bits = 8;
    std::vector<std::uint16_t> extra;  // EXTRASAMPLE_* of the samples after the colours
    bool planar = false, tiled = false, big_endian = false;
};

// A TIFF of |width| x |height| in |layout|, whose sample s of pixel (x, y) is sample(x, y, s)
// (colours first, then the extra samples; a palette image gets |palette|'s 3 x 2^bits entries,
// red ones first). Tiles are 16 x 16, strips 5 rows, both compressed with LZW and the
// horizontal predictor.
std::vector<std::uint8_t> layout_tiff(const TiffLayout& layout, int width, int height,
                                      const std::function<std::uint32_t(int x, int y, int s)>& sample,
                                      const std::vector<std::uint16_t>& palette = {});

}  // namespace pixmill::testing
