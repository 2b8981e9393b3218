#include "core/src/encode/encoders.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>

#include <jerror.h>
#include <jpeglib.h>

namespace pixmill::detail {

namespace {

// "ICC_PROFILE" 00, sequence number, count: 14 bytes of the 65533 a marker holds.
constexpr std::size_t kIccChunk = 65519;
constexpr std::size_t kIccMostChunks = 254;
constexpr std::size_t kMarkerData = 65533;

struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    bool out_of_memory;
};

[[noreturn]] void error_exit(j_common_ptr cinfo) {
    auto* errors = reinterpret_cast<ErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, errors->message);
    std::longjmp(errors->jump, 1);
}

void output_message(j_common_ptr) {}  // warnings are not the user's business

// Grows a byte vector; libjpeg cannot take exceptions, so a failed
// allocation leaves through the error manager and is rethrown afterwards.
struct Destination {
    jpeg_destination_mgr base;
    Bytes* out;
};

void init_destination(j_compress_ptr) {}

boolean empty_output_buffer(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
    const std::size_t used = dest->out->size();
    bool grown = true;
    try {
        dest->out->resize(used * 2);
    } catch (const std::bad_alloc&) {
        grown = false;
    }
    if (!grown) {  // outside the handler: longjmp must not leave one
        reinterpret_cast<ErrorManager*>(cinfo->err)->out_of_memory = true;
        ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
    }
    dest->base.next_output_byte = dest->out->data() + used;
    dest->base.free_in_buffer = dest->out->size() - used;
    return TRUE;
}

void term_destination(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
    dest->out->resize(dest->out->size() - dest->base.free_in_buffer);
}

struct Rgb {
    std::uint8_t r, g, b;
};

// A colour only when it is fully opaque; anything else means white.
Rgb background_of(const std::string& text) {
    const auto colour = parse_color(text);
    if (colour && colour->a == 255) return {colour->r, colour->g, colour->b};
    return {255, 255, 255};
}

// Composites one row onto the background into |out| (RGBX). Returns the row
// to hand libjpeg: the source itself when every pixel is opaque, since the
// X byte is ignored and the formula keeps opaque colours exactly.
const std::uint8_t* flatten_row(const std::uint8_t* row, std::uint32_t width, Rgb bg, std::uint8_t* out) {
    if (row_is_opaque(row, width)) return row;
    for (std::uint32_t x = 0; x < width; ++x, row += 4, out += 4) {
        const unsigned a = row[3], rest = 255 - a;
        out[0] = std::uint8_t((row[0] * a + bg.r * rest + 127) / 255);
        out[1] = std::uint8_t((row[1] * a + bg.g * rest + 127) / 255);
        out[2] = std::uint8_t((row[2] * a + bg.b * rest + 127) / 255);
    }
    return out - std::size_t(width) * 4;
}

// The markers, built before libjpeg is started so that nothing allocates
// between setjmp and the end of compression.
struct Markers {
    Bytes exif;                       // "Exif" 00 00 + block, or empty
    std::vector<Bytes> icc_segments;  // each "ICC_PROFILE" 00, sequence, count, chunk
};

Markers build_markers(const CarriedMetadata& metadata) {
    Markers markers;
    if (metadata.exif && metadata.exif->size() + 6 <= kMarkerData) {
        static constexpr std::uint8_t kExif[6] = {'E', 'x', 'i', 'f', 0, 0};
        markers.exif.reserve(6 + metadata.exif->size());
        markers.exif.assign(kExif, kExif + 6);
        markers.exif.insert(markers.exif.end(), metadata.exif->begin(), metadata.exif->end());
    }
    if (metadata.icc && !metadata.icc->empty()) {
        const Bytes& icc = *metadata.icc;
        const std::size_t count = (icc.size() + kIccChunk - 1) / kIccChunk;
        if (count <= kIccMostChunks) {
            for (std::size_t i = 0; i < count; ++i) {
                const std::size_t from = i * kIccChunk;
                const std::size_t size = std::min(kIccChunk, icc.size() - from);
                static constexpr char kIcc[12] = "ICC_PROFILE";  // with its NUL
                Bytes segment(14 + size);
                std::memcpy(segment.data(), kIcc, 12);
                segment[12] = std::uint8_t(i + 1);
                segment[13] = std::uint8_t(count);
                std::memcpy(segment.data() + 14, icc.data() + from, size);
                markers.icc_segments.push_back(std::move(segment));
            }
        }
    }
    return markers;
}

}  // namespace

ConvertResult<Bytes> encode_jpeg(ImageView picture, const OutputSettings& settings,
                                 const CarriedMetadata& metadata) {
    const Rgb bg = background_of(settings.background);
    const int quality = clamp_quality(settings.jpegQuality);
    const Markers markers = build_markers(metadata);
    Bytes row_buffer(std::size_t(picture.width) * 4);
    // About two bits per pixel at usual qualities; the buffer doubles when short.
    const std::size_t guess =
        std::min<std::size_t>(std::size_t(picture.width) * picture.height / 4, 16 << 20);
    Bytes out(guess + 4096 + markers.exif.size() + markers.icc_segments.size() * 65536);

    jpeg_compress_struct cinfo;
    cinfo.mem = nullptr;  // so that destroying after an early failure is safe
    ErrorManager errors;
    cinfo.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = error_exit;
    errors.base.output_message = output_message;
    errors.message[0] = '\0';
    errors.out_of_memory = false;
    Destination dest;
    dest.out = &out;
    dest.base.next_output_byte = out.data();
    dest.base.free_in_buffer = out.size();
    dest.base.init_destination = init_destination;
    dest.base.empty_output_buffer = empty_output_buffer;
    dest.base.term_destination = term_destination;

    if (setjmp(errors.jump)) {
        jpeg_destroy_compress(&cinfo);
        if (errors.out_of_memory) throw std::bad_alloc();
        return unexpected(ConvertError::encode(errors.message));
    }
    jpeg_create_compress(&cinfo);
    cinfo.dest = &dest.base;
    cinfo.image_width = picture.width;
    cinfo.image_height = picture.height;
    cinfo.input_components = 4;
    cinfo.in_color_space = JCS_EXT_RGBX;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    // 4:2:0 below 90, 4:4:4 from 90 on.
    const int luma_sampling = quality < 90 ? 2 : 1;
    cinfo.comp_info[0].h_samp_factor = cinfo.comp_info[0].v_samp_factor = luma_sampling;
    for (int c = 1; c < 3; ++c) cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
    if (settings.jpegProgressive) jpeg_simple_progression(&cinfo);
    cinfo.write_JFIF_header = TRUE;
    cinfo.JFIF_major_version = 1;
    cinfo.JFIF_minor_version = 2;
    cinfo.density_unit = 0;
    cinfo.X_density = 1;
    cinfo.Y_density = 1;

    jpeg_start_compress(&cinfo, TRUE);  // SOI and APP0 go out here
    if (!markers.exif.empty())
        jpeg_write_marker(&cinfo, JPEG_APP0 + 1, markers.exif.data(), unsigned(markers.exif.size()));
    for (const Bytes& segment : markers.icc_segments)
        jpeg_write_marker(&cinfo, JPEG_APP0 + 2, segment.data(), unsigned(segment.size()));
    while (cinfo.next_scanline < cinfo.image_height) {
        const std::uint8_t* row =
            flatten_row(picture.row(cinfo.next_scanline), picture.width, bg, row_buffer.data());
        JSAMPROW rows[1] = {const_cast<JSAMPROW>(row)};  // libjpeg only reads its input
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return out;
}

}  // namespace pixmill::detail
