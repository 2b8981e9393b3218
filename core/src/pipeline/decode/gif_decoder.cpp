// GIF through giflib: the first frame, drawn at its place on a transparent screen-sized canvas
// (clipped to the screen), with its transparent colour; the animation test counts frames.

#include <gif_lib.h>

#include <memory>
#include <vector>

#include "pipeline/decode/decoders.h"

namespace pixmill::decoders {
namespace {

int read_input(GifFileType* gif, GifByteType* dst, int n) {
    auto* file = static_cast<std::FILE*>(gif->UserData);
    return int(std::fread(dst, 1, std::size_t(n), file));
}

struct GifClose {
    void operator()(GifFileType* gif) const { DGifCloseFile(gif, nullptr); }
};
using GifPtr = std::unique_ptr<GifFileType, GifClose>;

ImageError gif_error(int code, std::FILE* in) {
    if (std::ferror(in)) return ImageError::io(EIO);
    if (code == D_GIF_ERR_NOT_ENOUGH_MEM) return ImageError::limits();
    const char* text = GifErrorString(code);
    return ImageError::format(text ? text : "GIF decoding failed");
}

DecodeResult<GifPtr> open_gif(std::FILE* in) {
    int error = 0;
    GifPtr gif(DGifOpen(in, read_input, &error));
    if (!gif) return unexpected(gif_error(error, in));
    return gif;
}

// Skips an extension, remembering the transparent colour of a graphic control block.
bool read_extension(GifFileType* gif, int* transparent) {
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return false;
    if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) *transparent = gcb.TransparentColor;
    }
    while (block)
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return false;
    return true;
}

// Reads the current frame's pixels; when |canvas| is given, draws them onto it.
bool read_frame(GifFileType* gif, Image* canvas, int transparent) {
    const GifImageDesc& desc = gif->Image;
    if (desc.Width <= 0 || desc.Height <= 0) return true;
    const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    std::vector<GifPixelType> line(std::size_t(desc.Width));
    static const int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
    const int passes = desc.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
        const int start = desc.Interlace ? kStart[pass] : 0, step = desc.Interlace ? kStep[pass] : 1;
        for (int row = start; row < desc.Height; row += step) {
            if (DGifGetLine(gif, line.data(), desc.Width) == GIF_ERROR) return false;
            if (!canvas) continue;
            const long long y = (long long)desc.Top + row;
            if (y < 0 || y >= canvas->height()) continue;
            std::uint8_t* out = canvas->row(std::uint32_t(y));
            for (int i = 0; i < desc.Width; ++i) {
                const long long x = (long long)desc.Left + i;
                if (x < 0 || x >= canvas->width()) continue;
                const int index = line[std::size_t(i)];
                if (index == transparent || !map || index >= map->ColorCount) continue;
                const GifColorType& c = map->Colors[index];
                std::uint8_t* p = out + std::size_t(x) * 4;
                p[0] = c.Red, p[1] = c.Green, p[2] = c.Blue, p[3] = 255;
            }
        }
    }
    return true;
}

enum class Step { Frame, End, Failed };

// Advances to the next image descriptor, passing over extensions.
Step next_frame(GifFileType* gif, int* transparent) {
    for (;;) {
        GifRecordType type;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR) return Step::Failed;
        switch (type) {
            case IMAGE_DESC_RECORD_TYPE:
                return DGifGetImageDesc(gif) == GIF_ERROR ? Step::Failed : Step::Frame;
            case EXTENSION_RECORD_TYPE:
                if (!read_extension(gif, transparent)) return Step::Failed;
                break;
            case TERMINATE_RECORD_TYPE:
                return Step::End;
            default:
                return Step::Failed;
        }
    }
}

}  // namespace

DecodeResult<PixelSize> probe_gif(std::FILE* in) {
    auto gif = open_gif(in);
    if (!gif) return unexpected(gif.error());
    return PixelSize{std::uint32_t((*gif)->SWidth), std::uint32_t((*gif)->SHeight)};
}

DecodeResult<bool> gif_is_animated(std::FILE* in) {
    auto opened = open_gif(in);
    if (!opened) return unexpected(opened.error());
    GifFileType* gif = opened->get();
    int frames = 0, transparent = NO_TRANSPARENT_COLOR;
    // Each frame is decoded in turn; a frame whose data is damaged still counts, but the
    // stream cannot be followed past it.
    while (frames < 2) {
        const Step step = next_frame(gif, &transparent);
        if (step != Step::Frame) break;
        ++frames;
        if (!read_frame(gif, nullptr, transparent)) break;
    }
    return frames >= 2;
}

DecodeResult<Decoded> decode_gif(std::FILE* in, Image* reuse) {
    auto opened = open_gif(in);
    if (!opened) return unexpected(opened.error());
    GifFileType* gif = opened->get();
    const std::uint32_t width = std::uint32_t(gif->SWidth), height = std::uint32_t(gif->SHeight);
    if (auto ok = check_allocation(width, height); !ok) return unexpected(ok.error());

    int transparent = NO_TRANSPARENT_COLOR;
    const Step step = next_frame(gif, &transparent);
    if (step == Step::Failed) return unexpected(gif_error(gif->Error, in));
    if (step == Step::End) return unexpected(ImageError::format("GIF has no image"));
    Image image = acquire_image(reuse, width, height);
    std::fill(image.data(), image.data() + image.byte_size(), std::uint8_t(0));
    if (!read_frame(gif, &image, transparent)) return unexpected(gif_error(gif->Error, in));
    return Decoded{std::move(image), std::nullopt};
}

}  // namespace pixmill::decoders
