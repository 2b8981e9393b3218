// GIF through giflib: the first frame, drawn at its place on a transparent screen-sized canvas
// (clipped to the screen), with its transparent colour and the ICC profile of an ICCRGBG1
// extension before it; the animation test counts frames.

#include <gif_lib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "core/src/pipeline/decode/decoders.h"

namespace pixmill::decoders {
namespace {

// giflib reads through this. Every part of the stream is bounded by what it can hold in a real
// file: the extensions before a frame by a metadata budget, a frame's data by its pixels; giflib
// passes over sub-blocks one by one, so without a bound a file would cost its whole length
// whatever its picture.
struct Input {
    std::FILE* file;
    std::uint64_t read = 0;
    std::uint64_t limit = UINT64_MAX;  // of |read|
    bool over = false;                 // a read met the limit

    // The next |bytes| may be read, from here on.
    void allow(std::uint64_t bytes) { limit = bytes > UINT64_MAX - read ? UINT64_MAX : read + bytes; }
};

int read_input(GifFileType* gif, GifByteType* dst, int n) {
    auto* in = static_cast<Input*>(gif->UserData);
    std::size_t wanted = std::size_t(n);
    if (wanted > in->limit - in->read) {
        wanted = std::size_t(in->limit - in->read);
        in->over = true;
    }
    const std::size_t got = std::fread(dst, 1, wanted, in->file);
    in->read += got;
    return int(got);
}

struct GifClose {
    void operator()(GifFileType* gif) const { DGifCloseFile(gif, nullptr); }
};
using GifPtr = std::unique_ptr<GifFileType, GifClose>;

ImageError gif_error(int code, const Input& in) {
    if (std::ferror(in.file)) return ImageError::io(EIO);
    if (in.over) return ImageError::format("GIF data longer than its picture can hold");
    if (code == D_GIF_ERR_NOT_ENOUGH_MEM) return ImageError::limits();
    const char* text = GifErrorString(code);
    return ImageError::format(text ? text : "GIF decoding failed");
}

DecodeResult<GifPtr> open_gif(Input* in) {
    int error = 0;
    GifPtr gif(DGifOpen(in, read_input, &error));
    if (!gif) return unexpected(gif_error(error, *in));
    return gif;
}

// What the extensions before a frame say about it and about the whole image.
struct Extensions {
    int transparent = NO_TRANSPARENT_COLOR;
    std::optional<Bytes> icc;  // from the ICCRGBG1 application extension
};

// A profile is at most this large; a longer one is taken for damage and dropped.
constexpr std::size_t kMaxProfile = 64u << 20;

// All extensions before a frame together: room for the largest profile and as much again.
constexpr std::uint64_t kMaxExtensionBytes = 2 * std::uint64_t(kMaxProfile);

// Stray zero bytes passed over before a record: an empty extension as giflib writes it leaves
// one; more is damage.
constexpr int kMaxStrayZeros = 8;

// Reads an extension: the transparent colour of a graphic control block, the ICC profile of an
// "ICCRGBG1" application block (its data sub-blocks joined); everything else is passed over.
bool read_extension(GifFileType* gif, Extensions* ext) {
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return false;
    // An extension without data (a comment of zero length, say) ends at once: giflib has read
    // its terminator and hands out no block, and asking for the next one would take the
    // following records for sub-blocks.
    if (!block) return true;
    if (code == GRAPHICS_EXT_FUNC_CODE && block[0] >= 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) ext->transparent = gcb.TransparentColor;
    }
    const bool icc =
        code == APPLICATION_EXT_FUNC_CODE && block[0] == 11 && std::memcmp(block + 1, "ICCRGBG1012", 11) == 0;
    Bytes profile;
    bool too_long = false;
    for (;;) {
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return false;
        if (!block) break;
        if (!icc || too_long) continue;
        if (profile.size() + block[0] > kMaxProfile) {
            too_long = true;
            continue;
        }
        profile.insert(profile.end(), block + 1, block + 1 + block[0]);
    }
    if (icc && !too_long && !profile.empty()) ext->icc = std::move(profile);
    return true;
}

// Frame data is LZW: every pixel of a frame has to be decoded to reach the next one, however
// little of it lies on the screen. A frame may take at most as many pixels as the allocation
// limit admits for a whole image, so a tiny file declaring a 65535 x 65535 frame on a small
// screen cannot keep a worker busy for a minute.
constexpr std::uint64_t kMaxFramePixels = kDecodeAllocationLimit / 4;

// LZW codes are at most 12 bits and each gives a pixel, with a clear code at most between any
// two: beyond 4 bytes a pixel (and a little for the table's first codes and the sub-block
// lengths), a frame's data is damage.
std::uint64_t frame_data_budget(std::uint64_t pixels) { return 4 * pixels + (64u << 10); }

// The rows of the current frame that must be decoded to draw everything of it that lies on a
// screen of |screen_height| rows: interlaced frames need every row, the others stop at the
// screen's bottom.
int rows_to_decode(const GifImageDesc& desc, int screen_height) {
    if (desc.Interlace) return desc.Height;
    return int(std::clamp<long long>((long long)screen_height - desc.Top, 0, desc.Height));
}

// Passes over the rest of the current frame's data without decoding it.
bool skip_frame_data(GifFileType* gif, Input* in) {
    in->allow(frame_data_budget(std::uint64_t(std::max(gif->Image.Width, 0)) *
                                std::uint64_t(std::max(gif->Image.Height, 0))));
    GifByteType* block = nullptr;
    do {
        if (DGifGetCodeNext(gif, &block) == GIF_ERROR) return false;
    } while (block);
    return true;
}

// Reads the current frame's pixels that can reach the screen; when |canvas| is given, draws
// them onto it (clipped). The rest of the frame's data is left unread: the caller skips it.
DecodeResult<bool> read_frame(GifFileType* gif, Image* canvas, int transparent, Input* in) {
    const GifImageDesc& desc = gif->Image;
    if (desc.Width <= 0 || desc.Height <= 0) return true;
    const int rows = rows_to_decode(desc, gif->SHeight);
    if (std::uint64_t(desc.Width) * std::uint64_t(rows) > kMaxFramePixels)
        return unexpected(ImageError::limits());
    in->allow(frame_data_budget(std::uint64_t(desc.Width) * std::uint64_t(rows)));
    const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    std::vector<GifPixelType> line(std::size_t(desc.Width));
    static const int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
    const int passes = desc.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
        const int start = desc.Interlace ? kStart[pass] : 0, step = desc.Interlace ? kStep[pass] : 1;
        for (int row = start; row < rows; row += step) {
            if (DGifGetLine(gif, line.data(), desc.Width) == GIF_ERROR)
                return unexpected(gif_error(gif->Error, *in));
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
    return rows == desc.Height;
}

enum class Step { Frame, End, Failed };

// Advances to the next image descriptor, passing over extensions.
Step next_frame(GifFileType* gif, Extensions* ext) {
    auto* in = static_cast<Input*>(gif->UserData);
    in->allow(kMaxExtensionBytes);
    for (;;) {
        // giflib writes an empty extension as a zero-length sub-block and then the terminator,
        // which leaves a stray zero before the next record; giflib reads exactly the bytes of
        // each record, so the stream stands at the next one here.
        int c = 0;
        for (int zeros = 0; (c = std::fgetc(in->file)) == 0; ++zeros) {
            if (zeros == kMaxStrayZeros) {
                gif->Error = D_GIF_ERR_WRONG_RECORD;
                return Step::Failed;
            }
        }
        if (c != EOF) std::ungetc(c, in->file);
        GifRecordType type;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR) return Step::Failed;
        switch (type) {
            case IMAGE_DESC_RECORD_TYPE:
                return DGifGetImageDesc(gif) == GIF_ERROR ? Step::Failed : Step::Frame;
            case EXTENSION_RECORD_TYPE:
                if (!read_extension(gif, ext)) return Step::Failed;
                break;
            case TERMINATE_RECORD_TYPE: return Step::End;
            default: return Step::Failed;
        }
    }
}

}  // namespace

DecodeResult<PixelSize> probe_gif(std::FILE* file) {
    Input in{file};
    auto gif = open_gif(&in);
    if (!gif) return unexpected(gif.error());
    return PixelSize{std::uint32_t((*gif)->SWidth), std::uint32_t((*gif)->SHeight)};
}

DecodeResult<bool> gif_is_animated(std::FILE* file) {
    Input in{file};
    auto opened = open_gif(&in);
    if (!opened) return unexpected(opened.error());
    GifFileType* gif = opened->get();
    int frames = 0;
    Extensions ext;
    // Each frame is decoded in turn; a frame whose data is damaged still counts, but the
    // stream cannot be followed past it. Rows below the screen and frames too large to decode
    // are passed over undecoded. The second frame's descriptor decides: its data, which may
    // declare far more than the screen shows, is never read.
    while (frames < 2) {
        const Step step = next_frame(gif, &ext);
        if (step != Step::Frame || ++frames == 2) break;
        auto whole = read_frame(gif, nullptr, ext.transparent, &in);
        if (!whole && whole.error().kind != ImageError::Kind::Limits) break;
        if ((!whole || !*whole) && !skip_frame_data(gif, &in)) break;
    }
    return frames >= 2;
}

DecodeResult<Decoded> decode_gif(std::FILE* file, Image* reuse) {
    Input in{file};
    auto opened = open_gif(&in);
    if (!opened) return unexpected(opened.error());
    GifFileType* gif = opened->get();
    const std::uint32_t width = std::uint32_t(gif->SWidth), height = std::uint32_t(gif->SHeight);
    if (auto ok = check_allocation(width, height); !ok) return unexpected(ok.error());

    Extensions ext;
    const Step step = next_frame(gif, &ext);
    if (step == Step::Failed) return unexpected(gif_error(gif->Error, in));
    if (step == Step::End) return unexpected(ImageError::format("GIF has no image"));
    Image image = acquire_image(reuse, width, height);
    std::fill(image.data(), image.data() + image.byte_size(), std::uint8_t(0));
    auto whole = read_frame(gif, &image, ext.transparent, &in);
    if (!whole) return unexpected(whole.error());
    // A file ends with its trailer: one that ends, or is damaged, before the next record is cut
    // short, as a JPEG without its end marker is. Rows below the screen are passed over undecoded.
    const bool empty = gif->Image.Width <= 0 || gif->Image.Height <= 0;
    if ((!*whole || empty) && !skip_frame_data(gif, &in)) return unexpected(gif_error(gif->Error, in));
    Extensions after;
    if (next_frame(gif, &after) == Step::Failed) return unexpected(gif_error(gif->Error, in));
    return Decoded{std::move(image), std::move(ext.icc)};
}

}  // namespace pixmill::decoders
