/*
 * Test helpers that build RGBA pictures whose rows carry padding, decode encoder output back
 * through libjpeg, libpng's simplified API, libwebp and libavif, and score the result against the
 * source with PSNR. The JPEG and AVIF decoders also report header facts, such as sampling factors,
 * progressive mode, JFIF fields, the luma quantisation table, ICC data, bit depth and Exif, so
 * tests can check the settings an encoder applied. Each decoder returns std::nullopt when its
 * library reports a failure.
 */
#pragma once

// The libraries' own decoders, called directly, to read back what our
// encoders wrote; and test pictures with padded strides.

#include "core/src/base/image.h"

#include <avif/avif.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

namespace pixmill::testing {

// A picture whose rows are |padding| bytes longer than the pixels.
struct Picture {
    // Owns the pixels; view points into this buffer, so a copy of a Picture still views the
    // storage of the Picture it was copied from.
    Bytes storage;
    ImageView view;
};

// Stride is width×4+padding; with width 3 and padding 12 each row is 24 bytes, pixels in bytes
// 0–11 and 0xA5 in bytes 12–23. fill writes the four bytes of every pixel.
inline Picture make_picture(
    std::uint32_t width, std::uint32_t height, std::size_t padding,
    const std::function<void(std::uint32_t x, std::uint32_t y, std::uint8_t* rgba)>& fill) {
    Picture p;
    const std::size_t stride = std::size_t(width) * 4 + padding;
    p.storage.assign(stride * height, 0xA5);  // padding bytes that must not show
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) fill(x, y, p.storage.data() + y * stride + x * 4);
    p.view = {p.storage.data(), width, height, stride};
    return p;
}

// A smooth, photo-like gradient; |alpha| gives each pixel its alpha.
inline Picture gradient(std::uint32_t width, std::uint32_t height,
                        const std::function<std::uint8_t(std::uint32_t, std::uint32_t)>& alpha = {}) {
    return make_picture(width, height, 12, [&](std::uint32_t x, std::uint32_t y, std::uint8_t* p) {
        // Red runs from 0 to 255 across the row, so for width 5 x=4 gives 4×255/4=255; the max
        // with 1 avoids dividing by zero when the width is 1.
        p[0] = std::uint8_t(x * 255 / std::max<std::uint32_t>(width - 1, 1));
        p[1] = std::uint8_t(y * 255 / std::max<std::uint32_t>(height - 1, 1));
        // The uint8_t cast wraps the sum, so blue repeats every 128 steps of x+y.
        p[2] = std::uint8_t((x + y) * 2);
        p[3] = alpha ? alpha(x, y) : 255;
    });
}

struct Decoded {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Rows are width×4 bytes with no padding, unlike ImageView.
    Bytes rgba;  // packed
};

// Peak signal-to-noise ratio over the colour channels (alpha compared too
// when |with_alpha|). Fully transparent pixels have no colour to keep, so
// only their alpha counts.
inline double psnr(const Decoded& decoded, ImageView expected, bool with_alpha) {
    // A size mismatch scores 0, below any real comparison.
    if (decoded.width != expected.width || decoded.height != expected.height) return 0;
    double sum = 0;
    std::size_t n = 0;
    for (std::uint32_t y = 0; y < expected.height; ++y)
        for (std::uint32_t x = 0; x < expected.width; ++x)
            for (int c = 0; c < (with_alpha ? 4 : 3); ++c) {
                // Colour channels of fully transparent pixels are skipped; alpha is still counted
                // when with_alpha is set.
                if (c < 3 && expected.row(y)[x * 4 + 3] == 0) continue;
                const double d = double(decoded.rgba[(std::size_t(y) * expected.width + x) * 4 + c]) -
                                 expected.row(y)[x * 4 + c];
                sum += d * d;
                ++n;
            }
    // Identical data, or nothing counted, returns 99 rather than dividing by a zero sum.
    if (sum == 0) return 99;
    // Computes 10·log10(255²/MSE), where MSE is sum/n; if every counted channel is off by exactly
    // 1, the result is 10·log10(65025) ≈ 48.1 dB.
    return 10 * std::log10(255.0 * 255.0 * double(n) / sum);
}

struct JpegInfo {
    Decoded picture;
    int sampling[3][2] = {};  // h, v per component
    bool progressive = false;
    bool jfif = false;
    // density_unit starts at -1, so a test can tell an unread value from JFIF's unit 0.
    int jfif_major = 0, jfif_minor = 0, density_unit = -1, x_density = 0, y_density = 0;
    std::vector<std::uint16_t> luma_table;
    std::optional<Bytes> icc;
};

struct JpegErrors {
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

inline std::optional<JpegInfo> decode_jpeg(ByteSpan bytes) {
    JpegInfo info;
    jpeg_decompress_struct cinfo;
    JpegErrors errors;
    cinfo.err = jpeg_std_error(&errors.base);
    // Replaces libjpeg's default error exit, which would end the process, with a jump back to the
    // setjmp so the function returns std::nullopt.
    errors.base.error_exit = [](j_common_ptr c) {
        std::longjmp(reinterpret_cast<JpegErrors*>(c->err)->jump, 1);
    };
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return std::nullopt;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, bytes.data(), (unsigned long)bytes.size());
    // APP2 markers must be saved before the header is read, or jpeg_read_icc_profile has no
    // segments to join.
    jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xFFFF);
    jpeg_read_header(&cinfo, TRUE);
    // The component-count guard leaves the sampling entries of missing components at 0 for a
    // greyscale file.
    for (int c = 0; c < 3 && c < cinfo.num_components; ++c) {
        info.sampling[c][0] = cinfo.comp_info[c].h_samp_factor;
        info.sampling[c][1] = cinfo.comp_info[c].v_samp_factor;
    }
    info.progressive = cinfo.progressive_mode;
    info.jfif = cinfo.saw_JFIF_marker;
    info.jfif_major = cinfo.JFIF_major_version;
    info.jfif_minor = cinfo.JFIF_minor_version;
    info.density_unit = cinfo.density_unit;
    info.x_density = cinfo.X_density;
    info.y_density = cinfo.Y_density;
    // Table 0 is the one libjpeg's defaults assign to luma, for comparison with
    // reference_luma_table.
    if (cinfo.quant_tbl_ptrs[0])
        info.luma_table.assign(cinfo.quant_tbl_ptrs[0]->quantval, cinfo.quant_tbl_ptrs[0]->quantval + 64);
    JOCTET* icc = nullptr;
    unsigned int icc_size = 0;
    if (jpeg_read_icc_profile(&cinfo, &icc, &icc_size)) {
        info.icc = Bytes(icc, icc + icc_size);
        // libjpeg allocates the joined profile with malloc, so it is released with free once
        // copied.
        free(icc);
    }
    // RGBA output makes each decoded row match the packed layout of Decoded.
    cinfo.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&cinfo);
    info.picture.width = cinfo.output_width;
    info.picture.height = cinfo.output_height;
    info.picture.rgba.resize(std::size_t(cinfo.output_width) * cinfo.output_height * 4);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = info.picture.rgba.data() + std::size_t(cinfo.output_scanline) * cinfo.output_width * 4;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return info;
}

// The luma quantisation table libjpeg makes for |quality|.
inline std::vector<std::uint16_t> reference_luma_table(int quality) {
    // Builds a compressor that never gets a destination or writes data, only so that
    // jpeg_set_quality fills table 0 with baseline-limited values for |quality|.
    jpeg_compress_struct cinfo;
    jpeg_error_mgr errors;
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    cinfo.in_color_space = JCS_RGB;
    cinfo.input_components = 3;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    std::vector<std::uint16_t> table(cinfo.quant_tbl_ptrs[0]->quantval,
                                     cinfo.quant_tbl_ptrs[0]->quantval + 64);
    jpeg_destroy_compress(&cinfo);
    return table;
}

inline std::optional<Decoded> decode_png(ByteSpan bytes) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
    image.format = PNG_FORMAT_RGBA;
    // PNG_IMAGE_SIZE sizes the buffer from the format just set, 4 bytes a pixel.
    Decoded d{image.width, image.height, Bytes(PNG_IMAGE_SIZE(image))};
    // A row stride of 0 tells libpng the rows are packed.
    if (!png_image_finish_read(&image, nullptr, d.rgba.data(), 0, nullptr)) return std::nullopt;
    return d;
}

inline std::optional<Decoded> decode_webp(ByteSpan bytes) {
    int w = 0, h = 0;
    // libwebp allocates the result, which is copied into the returned Decoded and then released
    // with WebPFree.
    std::uint8_t* p = WebPDecodeRGBA(bytes.data(), bytes.size(), &w, &h);
    if (!p) return std::nullopt;
    Decoded d{std::uint32_t(w), std::uint32_t(h), Bytes(p, p + std::size_t(w) * h * 4)};
    WebPFree(p);
    return d;
}

struct AvifInfo {
    Decoded picture;
    bool alpha = false;
    std::uint32_t depth = 0;
    int matrix = 0;
    avifPixelFormat yuv = AVIF_PIXEL_FORMAT_NONE;
    Bytes exif;
};

inline std::optional<AvifInfo> decode_avif(ByteSpan bytes) {
    avifDecoder* decoder = avifDecoderCreate();
    std::optional<AvifInfo> result;
    if (avifDecoderSetIOMemory(decoder, bytes.data(), bytes.size()) == AVIF_RESULT_OK &&
        avifDecoderParse(decoder) == AVIF_RESULT_OK && avifDecoderNextImage(decoder) == AVIF_RESULT_OK) {
        const avifImage* image = decoder->image;
        AvifInfo info;
        info.alpha = decoder->alphaPresent;
        info.depth = image->depth;
        info.matrix = image->matrixCoefficients;
        info.yuv = image->yuvFormat;
        info.exif = Bytes(image->exif.data, image->exif.data + image->exif.size);
        avifRGBImage rgb;
        avifRGBImageSetDefaults(&rgb, image);
        // Asks for 8-bit RGBA whatever the coded depth, which depth still reports.
        rgb.depth = 8;
        rgb.format = AVIF_RGB_FORMAT_RGBA;
        info.picture = {image->width, image->height, Bytes(std::size_t(image->width) * image->height * 4)};
        rgb.pixels = info.picture.rgba.data();
        rgb.rowBytes = image->width * 4;
        // result is set only when conversion succeeds; the decoder is destroyed on every path.
        if (avifImageYUVToRGB(image, &rgb) == AVIF_RESULT_OK) result = std::move(info);
    }
    avifDecoderDestroy(decoder);
    return result;
}

}  // namespace pixmill::testing
