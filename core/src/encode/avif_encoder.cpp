#include "core/src/encode/encoders.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <avif/avif.h>

namespace pixmill::detail {

namespace {

// libavif 0.11 takes AV1 quantizers (0 best … 63 worst), not a 1..100 quality.
// Quality q maps linearly onto them as newer libavif versions map their own
// quality setting: quantizer = round((100 − q) × 63 / 100), used as both the
// lowest and the highest quantizer. So 100 → 0 (lossless coding), 80 → 13,
// 60 → 25, 1 → 62.
int quantizer_for(int quality) { return ((100 - quality) * 63 + 50) / 100; }

struct ImageDeleter {
    void operator()(avifImage* image) const { avifImageDestroy(image); }
};
struct EncoderDeleter {
    void operator()(avifEncoder* encoder) const { avifEncoderDestroy(encoder); }
};

ConvertError failure(avifResult result, const avifDiagnostics* diag = nullptr) {
    // libaom refuses the buffers of a picture somewhere above 240 megapixels, well below the
    // format's side limit: that is our too-large text, not the library's English.
    const bool out_of_memory = result == AVIF_RESULT_OUT_OF_MEMORY ||
                               (diag && std::strstr(diag->error, "Memory allocation error") != nullptr);
    if (out_of_memory) return ConvertError::encode(kTooLargeForMemory);
    std::string text = avifResultToString(result);
    if (diag && diag->error[0] != '\0') text += ": " + std::string(diag->error);
    return ConvertError::encode(std::move(text));
}

}  // namespace

ConvertResult<Bytes> encode_avif(ImageView picture, const OutputSettings& settings,
                                 const CarriedMetadata& metadata, unsigned threads) {
    const int quality = clamp_quality(settings.avifQuality);
    const int speed = std::clamp<int>(settings.avifSpeed, 1, 10);
    const bool opaque = is_opaque(picture);

    // 4:2:0, as AVIF photographs usually are; full range.
    std::unique_ptr<avifImage, ImageDeleter> image(
        avifImageCreate(picture.width, picture.height, 10, AVIF_PIXEL_FORMAT_YUV420));
    if (!image) throw std::bad_alloc();
    image->matrixCoefficients = AVIF_MATRIX_COEFFICIENTS_BT601;
    image->yuvRange = AVIF_RANGE_FULL;
    image->alphaPremultiplied = AVIF_FALSE;

    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, image.get());
    rgb.depth = 8;
    rgb.format = AVIF_RGB_FORMAT_RGBA;
    // An opaque picture gets no alpha plane at all.
    rgb.ignoreAlpha = opaque ? AVIF_TRUE : AVIF_FALSE;
    rgb.alphaPremultiplied = AVIF_FALSE;
    rgb.pixels = const_cast<std::uint8_t*>(picture.data);  // only read when converting to YUV
    rgb.rowBytes = std::uint32_t(picture.stride);
    if (const avifResult r = avifImageRGBToYUV(image.get(), &rgb); r != AVIF_RESULT_OK)
        return unexpected(failure(r));
    if (metadata.exif && !metadata.exif->empty())
        avifImageSetMetadataExif(image.get(), metadata.exif->data(), metadata.exif->size());

    std::unique_ptr<avifEncoder, EncoderDeleter> encoder(avifEncoderCreate());
    if (!encoder) throw std::bad_alloc();
    encoder->codecChoice = AVIF_CODEC_CHOICE_AOM;
    encoder->speed = speed;
    encoder->minQuantizer = encoder->maxQuantizer = quantizer_for(quality);
    encoder->minQuantizerAlpha = encoder->maxQuantizerAlpha = quantizer_for(quality);
    // Spare cores of a job with few files encode tiles side by side. The tiles are libavif's
    // choice from the picture's size alone (none below half a megapixel, at most eight), and
    // libaom's row threads are off: with them the bytes depend on whether there is more than one
    // thread, while tiles are coded independently, so a file's bytes are the same alone or in a
    // batch, at any number of threads. A picture of 1200 x 800 pixels on four threads takes 0.6
    // of the time on one.
    encoder->maxThreads = int(std::max(threads, 1u));
    encoder->autoTiling = AVIF_TRUE;
    avifEncoderSetCodecSpecificOption(encoder.get(), "row-mt", "0");
    // Rectangular partitions and the smooth and Paeth intra predictors take a third of libaom's
    // work on photographs at 10 bits and buy little: without them the files of a photo corpus
    // at 1200 pixels are 1 to 2.5 % larger and 0.02 to 0.07 dB lower in PSNR, still level with
    // 8-bit files of the same size.
    for (const char* tool : {"enable-rect-partitions", "enable-smooth-intra", "enable-paeth-intra"})
        avifEncoderSetCodecSpecificOption(encoder.get(), tool, "0");

    // A still image: libaom then codes one intra frame with no look-ahead, so it keeps no frames
    // beyond the one it codes.
    avifRWData output = AVIF_DATA_EMPTY;
    avifResult r = avifEncoderAddImage(encoder.get(), image.get(), 1, AVIF_ADD_IMAGE_FLAG_SINGLE);
    if (r == AVIF_RESULT_OK) r = avifEncoderFinish(encoder.get(), &output);
    if (r != AVIF_RESULT_OK) {
        avifRWDataFree(&output);
        return unexpected(failure(r, &encoder->diag));
    }
    Bytes bytes(output.data, output.data + output.size);
    avifRWDataFree(&output);
    return bytes;
}

}  // namespace pixmill::detail
