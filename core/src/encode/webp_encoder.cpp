/*
 * Encodes an ImageView to WebP through libwebp's advanced API: configure, import pixels into a
 * WebPPicture, then encode into a memory writer. The two guards release the picture and the
 * writer's buffer on every exit, including the throws. A libwebp call that reports failure throws
 * EncoderFault, while an encode that succeeds but writes no bytes returns an encode error. Opaque
 * pictures are imported as RGB so that no alpha is carried.
 */
#include "core/src/encode/encoders.h"

#include <string>

#include <webp/encode.h>

namespace pixmill::detail {

namespace {

// The encoder ABI these calls were written against; libwebp accepts any minor
// version of its major one.
constexpr int kWebpAbi = 0x0209;

struct PictureGuard {
    WebPPicture* picture;
    ~PictureGuard() { WebPPictureFree(picture); }
};

struct WriterGuard {
    WebPMemoryWriter* writer;
    ~WriterGuard() { WebPFree(writer->mem); }
};

}  // namespace

ConvertResult<Bytes> encode_webp(ImageView picture, const OutputSettings& settings) {
    const bool opaque = is_opaque(picture);

    WebPConfig config;
    // Starts from the default preset at quality 75 before the user's settings override it.
    if (!WebPConfigInitInternal(&config, WEBP_PRESET_DEFAULT, 75.f, kWebpAbi))
        throw EncoderFault("libwebp: the configuration cannot be initialised");
    config.lossless = settings.webpLossless ? 1 : 0;
    config.alpha_compression = settings.webpLossless ? 0 : 1;
    // In lossless mode libwebp reads quality as compression effort, so it stays at 75 there.
    config.quality = settings.webpLossless ? 75.f : float(clamp_quality(settings.webpQuality));

    WebPPicture pic;
    if (!WebPPictureInitInternal(&pic, kWebpAbi))
        throw EncoderFault("libwebp: the picture cannot be initialised");
    PictureGuard picture_guard{&pic};
    pic.use_argb = 1;
    pic.width = int(picture.width);
    pic.height = int(picture.height);
    int imported;
    if (opaque) {
        // The packed copy has a stride of width×3; the import copies it into pic, so it may go out
        // of scope afterwards.
        const Bytes rgb = rgba_to_rgb(picture);
        imported = WebPPictureImportRGB(&pic, rgb.data(), int(picture.width) * 3);
    } else {
        // Passing the source stride lets the import skip each row's padding.
        imported = WebPPictureImportRGBA(&pic, picture.data, int(picture.stride));
    }
    if (!imported) throw EncoderFault("libwebp: the pixels cannot be imported");

    if (!WebPValidateConfig(&config)) throw EncoderFault("libwebp: the configuration is not valid");
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    // Created after WebPMemoryWriterInit, so the guard always frees an initialised buffer.
    WriterGuard writer_guard{&writer};
    pic.writer = WebPMemoryWrite;
    pic.custom_ptr = &writer;
    if (!WebPEncode(&config, &pic))
        throw EncoderFault("libwebp: encoding failed with error " + std::to_string(int(pic.error_code)));
    if (writer.size == 0) return unexpected(ConvertError::encode("WebPにできませんでした"));
    // Copied out because the guard frees writer.mem on return.
    return Bytes(writer.mem, writer.mem + writer.size);
}

}  // namespace pixmill::detail
