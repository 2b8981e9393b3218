#include "core/src/os_decoder/os_decoder.h"

#include <avif/avif.h>
#include <fcntl.h>
#include <libheif/heif.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/src/base/source_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/src/container/isobmff.h"
#include "core/src/os_decoder/cicp_profile.h"
#include "core/src/os_decoder/heif_reader.h"

namespace pixmill {
namespace {

const char kFailure[] = "OSのデコーダーで読めませんでした";

// Same allocation limit as the in-program decoders: 512 MiB of RGBA8 pixels.
constexpr std::uint64_t kAllocationLimit = 512ull * 1024 * 1024;

// Random access to the file's bytes, from memory or from an open file.
struct Input {
    const std::uint8_t* bytes = nullptr;  // when in memory
    int fd = -1;
    std::uint64_t size = 0;

    bool read_at(std::uint64_t offset, void* dst, std::size_t n) const {
        if (offset > size || n > size - offset) return false;
        if (n == 0) return true;
        if (bytes) {
            std::memcpy(dst, bytes + offset, n);
            return true;
        }
        // Box headers and other small reads come from a window of the file, so a file of many
        // tiny boxes costs no system call for each.
        if (n <= kWindow / 4) {
            if (offset < window_offset || offset + n > window_offset + window.size()) {
                window.resize(std::size_t(std::min<std::uint64_t>(kWindow, size - offset)));
                if (!pread_all(offset, window.data(), window.size())) {
                    window.clear();
                    return false;
                }
                window_offset = offset;
            }
            std::memcpy(dst, window.data() + (offset - window_offset), n);
            return true;
        }
        return pread_all(offset, dst, n);
    }

private:
    static constexpr std::size_t kWindow = 64 * 1024;
    mutable std::vector<std::uint8_t> window;
    mutable std::uint64_t window_offset = 0;

    bool pread_all(std::uint64_t offset, void* dst, std::size_t n) const {
        auto* out = static_cast<std::uint8_t*>(dst);
        while (n > 0) {
            const ssize_t got = ::pread(fd, out, n, off_t(offset));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            out += got, offset += std::uint64_t(got), n -= std::size_t(got);
        }
        return true;
    }
};

struct ContextFree {
    void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HandleFree {
    void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct ImageFree {
    void operator()(heif_image* i) const { heif_image_release(i); }
};
struct OptionsFree {
    void operator()(heif_decoding_options* o) const { heif_decoding_options_free(o); }
};

void init_library() {
    static std::once_flag once;
    std::call_once(once, [] { heif_init(nullptr); });
}

struct NclxFree {
    void operator()(heif_color_profile_nclx* n) const { heif_nclx_color_profile_free(n); }
};

// The profile of the picture's RGB colour space: an embedded one is kept only when its header
// declares an RGB data colour space (grey and CMYK pictures reach us converted to RGB, so their
// profiles no longer describe the pixels); colours given by code points get a profile built
// from them, from the colour box or else from the coded picture itself.
std::optional<Bytes> rgb_profile(const heif_image_handle* handle, const heif_image* decoded) {
    const auto type = heif_image_handle_get_color_profile_type(handle);
    if (type != heif_color_profile_type_prof && type != heif_color_profile_type_rICC) {
        // libheif hands out the record even when it refuses a reserved code point.
        heif_color_profile_nclx* raw = nullptr;
        bool ok = heif_image_handle_get_nclx_color_profile(handle, &raw).code == heif_error_Ok;
        std::unique_ptr<heif_color_profile_nclx, NclxFree> nclx(raw);
        if (!ok && !nclx) {
            raw = nullptr;
            ok = heif_image_get_nclx_color_profile(decoded, &raw).code == heif_error_Ok;
            nclx.reset(raw);
        }
        if (!ok || !nclx) return std::nullopt;
        return profile_for_code_points(int(nclx->color_primaries), int(nclx->transfer_characteristics));
    }
    const std::size_t size = heif_image_handle_get_raw_color_profile_size(handle);
    if (size < 20) return std::nullopt;
    Bytes profile(size);
    if (heif_image_handle_get_raw_color_profile(handle, profile.data()).code != heif_error_Ok)
        return std::nullopt;
    if (std::memcmp(profile.data() + 16, "RGB ", 4) != 0) return std::nullopt;
    return profile;
}

}  // namespace

void undo_premultiplied_alpha(MutableImageView image) {
    for (std::uint32_t y = 0; y < image.height; ++y) {
        std::uint8_t* p = image.row(y);
        for (std::uint32_t x = 0; x < image.width; ++x, p += 4) {
            const unsigned a = p[3];
            if (a == 0 || a == 255) continue;
            for (int c = 0; c < 3; ++c) p[c] = std::uint8_t(std::min(255u, (p[c] * 255u + a / 2) / a));
        }
    }
}

namespace {

bool too_large(std::uint64_t width, std::uint64_t height) {
    if (width == 0 || height == 0) return false;
    return width > 0xFFFFFFFFull || height > 0xFFFFFFFFull || width > kAllocationLimit / 4 / height;
}

// The RGBA8 picture of |plane| after |transforms|, in one copy.
std::optional<Image> turn(const std::uint8_t* plane, std::size_t stride, std::uint32_t width,
                          std::uint32_t height, const std::vector<isobmff::Transform>& transforms) {
    const auto map = isobmff::mapping_for(width, height, transforms);
    if (!map) return std::nullopt;
    Image image{map->width, map->height};
    if (map->identity()) {
        for (std::uint32_t y = 0; y < map->height; ++y)
            std::memcpy(image.row(y), plane + std::size_t(y) * stride, image.stride());
        return image;
    }
    for (std::uint32_t y = 0; y < map->height; ++y) {
        auto* out = reinterpret_cast<std::uint32_t*>(image.row(y));
        std::int64_t sx = map->b * y + map->c, sy = map->e * y + map->f;
        for (std::uint32_t x = 0; x < map->width; ++x, sx += map->a, sy += map->d)
            std::memcpy(out + x, plane + std::size_t(sy) * stride + std::size_t(sx) * 4, 4);
    }
    return image;
}

// libavif reads through this; each answer stays valid until the next read.
struct AvifInput {
    avifIO io;  // first, so the callbacks can find the rest
    Input* input;
    Bytes buffer;
};

avifResult avif_read(avifIO* io, std::uint32_t, std::uint64_t offset, std::size_t size, avifROData* out) {
    auto* self = reinterpret_cast<AvifInput*>(io);
    if (offset > self->input->size) return AVIF_RESULT_IO_ERROR;
    size = std::size_t(std::min<std::uint64_t>(size, self->input->size - offset));
    self->buffer.resize(size);
    if (!self->input->read_at(offset, self->buffer.data(), size)) return AVIF_RESULT_IO_ERROR;
    out->data = self->buffer.data();
    out->size = size;
    return AVIF_RESULT_OK;
}

struct AvifDecoderFree {
    void operator()(avifDecoder* d) const { avifDecoderDestroy(d); }
};

// The last resort for AVIF, when libheif can neither leave the turning to us (it turns an alpha
// image by the alpha's own properties) nor turn by itself (more than 8 bits): libavif turns
// nothing, so its alpha always matches its colours, and the file's transformations are applied
// as for libheif.
ConvertResult<OsDecodedImage> decode_with_libavif(Input& input,
                                                  const std::vector<isobmff::Transform>& transforms) {
    const auto fail = [] { return unexpected(ConvertError::decode(kFailure)); };
    AvifInput source{};
    source.io.read = avif_read;
    source.io.sizeHint = input.size;
    source.input = &input;
    std::unique_ptr<avifDecoder, AvifDecoderFree> decoder(avifDecoderCreate());
    if (!decoder) return fail();
    decoder->imageSizeLimit = std::uint32_t(kAllocationLimit / 4);
    decoder->strictFlags = AVIF_STRICT_DISABLED;
    decoder->ignoreExif = AVIF_TRUE;
    decoder->ignoreXMP = AVIF_TRUE;
    avifDecoderSetIO(decoder.get(), &source.io);
    if (avifDecoderParse(decoder.get()) != AVIF_RESULT_OK) return fail();
    if (too_large(decoder->image->width, decoder->image->height))
        return unexpected(ConvertError::decode(kTooLargeForMemory));
    if (avifDecoderNextImage(decoder.get()) != AVIF_RESULT_OK) return fail();
    const avifImage* decoded = decoder->image;

    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, decoded);
    rgb.format = AVIF_RGB_FORMAT_RGBA;
    rgb.depth = 8;
    rgb.alphaPremultiplied = AVIF_FALSE;
    avifRGBImageAllocatePixels(&rgb);
    std::unique_ptr<avifRGBImage, void (*)(avifRGBImage*)> pixels(&rgb, avifRGBImageFreePixels);
    if (!rgb.pixels || avifImageYUVToRGB(decoded, &rgb) != AVIF_RESULT_OK) return fail();
    auto image = turn(rgb.pixels, rgb.rowBytes, rgb.width, rgb.height, transforms);
    if (!image) return fail();
    if (!decoded->alphaPlane) {
        std::uint8_t* p = image->data();
        for (std::size_t i = 0, n = std::size_t(image->width()) * image->height(); i < n; ++i)
            p[i * 4 + 3] = 255;
    }

    std::optional<Bytes> icc;
    if (decoded->icc.size > 0) {
        if (decoded->icc.size >= 20 && std::memcmp(decoded->icc.data + 16, "RGB ", 4) == 0)
            icc = Bytes(decoded->icc.data, decoded->icc.data + decoded->icc.size);
    } else {
        icc = profile_for_code_points(int(decoded->colorPrimaries), int(decoded->transferCharacteristics));
    }
    return OsDecodedImage{std::move(*image), std::move(icc)};
}

ConvertResult<OsDecodedImage> decode_input(Input& input) {
    init_library();
    const auto fail = [] { return unexpected(ConvertError::decode(kFailure)); };
    // Only the boxes are read: bytes after them are not the picture's. No picture within the
    // limit needs more coded bytes than it has pixel bytes.
    const isobmff::ReadAt read = [&](std::uint64_t offset, void* dst, std::size_t n) {
        return input.read_at(offset, dst, n);
    };
    auto container = isobmff::read_container(read, input.size);
    // A container beyond the bounds is the platform decoder's failure like any other.
    if (!container.refusal.empty()) return fail();
    input.size = container.end;
    if (input.size > kAllocationLimit) return unexpected(ConvertError::decode(kTooLargeForMemory));

    std::unique_ptr<heif_context, ContextFree> context(heif_context_alloc());
    if (!context) return fail();
    HeifInput heif{read, input.size};
    if (heif_context_read_from_reader(context.get(), &kHeifInputReader, &heif, nullptr).code != heif_error_Ok)
        return fail();

    heif_image_handle* raw_handle = nullptr;
    if (heif_context_get_primary_image_handle(context.get(), &raw_handle).code != heif_error_Ok ||
        !raw_handle)
        return fail();
    std::unique_ptr<heif_image_handle, HandleFree> handle(raw_handle);

    // The stored size, before any crop: a grid of tiles or an overlay is checked as the whole
    // it makes, by its own declaration too (below).
    const int stored_w = heif_image_handle_get_ispe_width(handle.get());
    const int stored_h = heif_image_handle_get_ispe_height(handle.get());
    const int shown_w = heif_image_handle_get_width(handle.get());
    const int shown_h = heif_image_handle_get_height(handle.get());
    if (too_large(std::uint64_t(std::max(stored_w, 0)), std::uint64_t(std::max(stored_h, 0))) ||
        too_large(std::uint64_t(std::max(shown_w, 0)), std::uint64_t(std::max(shown_h, 0))))
        return unexpected(ConvertError::decode(kTooLargeForMemory));

    // The crop, rotation and mirror are applied here, in the file's order, in one copy: libheif
    // 1.15 cannot mirror pictures of more than 8 bits.
    auto primary = isobmff::read_primary_item(read, container);
    container.meta.reset();
    if (!primary) return fail();
    if (primary->canvas && too_large(primary->canvas->width, primary->canvas->height))
        return unexpected(ConvertError::decode(kTooLargeForMemory));

    const bool has_alpha = heif_image_handle_has_alpha_channel(handle.get()) != 0;
    const bool premultiplied = has_alpha && heif_image_handle_is_premultiplied_alpha(handle.get()) != 0;

    std::unique_ptr<heif_decoding_options, OptionsFree> options(heif_decoding_options_alloc());
    if (!options) return fail();
    options->convert_hdr_to_8bit = 1;
    options->ignore_transformations = 1;

    // libheif fails coded data that is cut short or that its codec refuses; the warnings it
    // attaches to a decoded picture are about colour properties, which are no damage.
    heif_image* raw_image = nullptr;
    const auto decode = [&] {
        return heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB, heif_chroma_interleaved_RGBA,
                                 options.get())
                       .code == heif_error_Ok &&
               raw_image;
    };
    bool turned_by_libheif = false;
    if (!decode()) {
        // libheif turns an alpha image by its own properties even with the transformations off,
        // and then cannot join it to the unturned colours: let libheif turn both (it can for 8 bits).
        options->ignore_transformations = 0;
        turned_by_libheif = true;
        if (!decode()) return decode_with_libavif(input, primary->transforms);
    }
    std::unique_ptr<heif_image, ImageFree> decoded(raw_image);
    if (turned_by_libheif) primary->transforms.clear();

    const int width = heif_image_get_width(decoded.get(), heif_channel_interleaved);
    const int height = heif_image_get_height(decoded.get(), heif_channel_interleaved);
    if (width <= 0 || height <= 0 ||
        heif_image_get_bits_per_pixel_range(decoded.get(), heif_channel_interleaved) != 8)
        return fail();
    if (too_large(std::uint64_t(width), std::uint64_t(height)))
        return unexpected(ConvertError::decode(kTooLargeForMemory));
    int stride = 0;
    const std::uint8_t* plane =
        heif_image_get_plane_readonly(decoded.get(), heif_channel_interleaved, &stride);
    if (!plane || stride < width * 4) return fail();

    auto turned =
        turn(plane, std::size_t(stride), std::uint32_t(width), std::uint32_t(height), primary->transforms);
    if (!turned) return fail();
    Image image = std::move(*turned);
    auto icc = rgb_profile(handle.get(), decoded.get());
    decoded.reset();

    if (!has_alpha) {
        std::uint8_t* p = image.data();
        for (std::size_t i = 0, n = std::size_t(image.width()) * image.height(); i < n; ++i)
            p[i * 4 + 3] = 255;
    } else if (premultiplied) {
        undo_premultiplied_alpha(image.mutable_view());
    }
    return OsDecodedImage{std::move(image), std::move(icc)};
}

}  // namespace

ConvertResult<OsDecodedImage> decode_with_os_bytes(ByteSpan bytes) {
    Input input;
    input.bytes = bytes.data();
    input.size = bytes.size();
    return decode_input(input);
}

ConvertResult<OsDecodedImage> decode_with_os(const SourcePath& path) {
    int error = 0;
    const int fd = open_source_file(path, &error);
    if (fd < 0) return unexpected(ConvertError::io(error));
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        error = errno ? errno : EIO;
        ::close(fd);
        return unexpected(ConvertError::io(error));
    }
    Input input;
    input.fd = fd;
    input.size = info.st_size > 0 ? std::uint64_t(info.st_size) : 0;
    auto result = decode_input(input);
    ::close(fd);
    return result;
}

std::optional<OsImageSize> probe_with_os(const SourcePath& path) {
    init_library();
    int error = 0;
    const int fd = open_source_file(path, &error);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    std::optional<OsImageSize> size;
    Input input;
    input.fd = fd;
    const isobmff::ReadAt read = [&](std::uint64_t offset, void* dst, std::size_t n) {
        return input.read_at(offset, dst, n);
    };
    if (::fstat(fd, &info) == 0 && info.st_size > 0) {
        input.size = std::uint64_t(info.st_size);
        const auto container = isobmff::read_container(read, input.size);
        input.size = container.refusal.empty() ? container.end : 0;
    }
    if (input.size > 0 && input.size <= kAllocationLimit) {
        HeifInput heif{read, input.size};
        std::unique_ptr<heif_context, ContextFree> context(heif_context_alloc());
        heif_image_handle* raw_handle = nullptr;
        if (context &&
            heif_context_read_from_reader(context.get(), &kHeifInputReader, &heif, nullptr).code ==
                heif_error_Ok &&
            heif_context_get_primary_image_handle(context.get(), &raw_handle).code == heif_error_Ok &&
            raw_handle) {
            std::unique_ptr<heif_image_handle, HandleFree> handle(raw_handle);
            const auto side = [](int v) { return std::uint64_t(std::max(v, 0)); };
            const std::uint64_t w = side(heif_image_handle_get_width(handle.get()));
            const std::uint64_t h = side(heif_image_handle_get_height(handle.get()));
            const std::uint64_t stored_w = side(heif_image_handle_get_ispe_width(handle.get()));
            const std::uint64_t stored_h = side(heif_image_handle_get_ispe_height(handle.get()));
            if (w > 0 && h > 0 && !too_large(w, h) && !too_large(stored_w, stored_h))
                size = OsImageSize{std::uint32_t(w), std::uint32_t(h), std::max(w * h, stored_w * stored_h)};
        }
    }
    ::close(fd);
    return size;
}

}  // namespace pixmill
