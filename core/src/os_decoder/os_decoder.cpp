#include "os_decoder/os_decoder.h"

#include <libheif/heif.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

namespace pixmill {
namespace {

const char kFailure[] = "OSのデコーダーで読めませんでした";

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

// A profile is kept only when its header declares an RGB data colour space; grey and CMYK
// pictures reach us converted to RGB, so their profiles no longer describe the pixels.
std::optional<Bytes> rgb_profile(const heif_image_handle* handle) {
    const auto type = heif_image_handle_get_color_profile_type(handle);
    if (type != heif_color_profile_type_prof && type != heif_color_profile_type_rICC) return std::nullopt;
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

ConvertResult<OsDecodedImage> decode_with_os_bytes(ByteSpan bytes) {
    init_library();
    const auto fail = [] { return unexpected(ConvertError::decode(kFailure)); };

    std::unique_ptr<heif_context, ContextFree> context(heif_context_alloc());
    if (!context) return fail();
    if (heif_context_read_from_memory_without_copy(context.get(), bytes.data(), bytes.size(), nullptr).code !=
        heif_error_Ok)
        return fail();

    heif_image_handle* raw_handle = nullptr;
    if (heif_context_get_primary_image_handle(context.get(), &raw_handle).code != heif_error_Ok ||
        !raw_handle)
        return fail();
    std::unique_ptr<heif_image_handle, HandleFree> handle(raw_handle);

    const bool has_alpha = heif_image_handle_has_alpha_channel(handle.get()) != 0;
    const bool premultiplied = has_alpha && heif_image_handle_is_premultiplied_alpha(handle.get()) != 0;

    std::unique_ptr<heif_decoding_options, OptionsFree> options(heif_decoding_options_alloc());
    if (!options) return fail();
    options->convert_hdr_to_8bit = 1;

    heif_image* raw_image = nullptr;
    if (heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB, heif_chroma_interleaved_RGBA,
                          options.get())
                .code != heif_error_Ok ||
        !raw_image)
        return fail();
    std::unique_ptr<heif_image, ImageFree> decoded(raw_image);

    const int width = heif_image_get_width(decoded.get(), heif_channel_interleaved);
    const int height = heif_image_get_height(decoded.get(), heif_channel_interleaved);
    if (width <= 0 || height <= 0 ||
        heif_image_get_bits_per_pixel_range(decoded.get(), heif_channel_interleaved) != 8)
        return fail();
    int stride = 0;
    const std::uint8_t* plane =
        heif_image_get_plane_readonly(decoded.get(), heif_channel_interleaved, &stride);
    if (!plane || stride < width * 4) return fail();

    Image image{std::uint32_t(width), std::uint32_t(height)};
    for (int y = 0; y < height; ++y)
        std::memcpy(image.row(std::uint32_t(y)), plane + std::size_t(y) * std::size_t(stride),
                    image.stride());
    decoded.reset();

    if (!has_alpha) {
        std::uint8_t* p = image.data();
        for (std::size_t i = 0, n = std::size_t(width) * std::size_t(height); i < n; ++i) p[i * 4 + 3] = 255;
    } else if (premultiplied) {
        undo_premultiplied_alpha(image.mutable_view());
    }
    return OsDecodedImage{std::move(image), rgb_profile(handle.get())};
}

ConvertResult<OsDecodedImage> decode_with_os(const std::filesystem::path& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!file) return unexpected(ConvertError::io(errno ? errno : EIO));
    Bytes bytes;
    struct stat info {};
    if (::fstat(::fileno(file.get()), &info) == 0 && info.st_size > 0)
        bytes.reserve(std::size_t(info.st_size));
    std::uint8_t chunk[64 * 1024];
    for (;;) {
        const std::size_t n = std::fread(chunk, 1, sizeof chunk, file.get());
        bytes.insert(bytes.end(), chunk, chunk + n);
        if (n < sizeof chunk) break;
    }
    if (std::ferror(file.get())) return unexpected(ConvertError::io(errno ? errno : EIO));
    file.reset();
    return decode_with_os_bytes(bytes);
}

}  // namespace pixmill
