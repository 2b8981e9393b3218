// JPEG through libjpeg-turbo, decoded straight into the RGBA rows of the output image.

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/src/pipeline/decode/decoders.h"

// clang-format off: libjpeg needs size_t and FILE declared before it.
#include <jerror.h>
#include <jpeglib.h>

#include <cstdio>
// clang-format on

namespace pixmill::decoders {
namespace {

constexpr std::size_t kInputChunk = 64 * 1024;

// libjpeg-turbo's own ceiling for either side; beyond it the image counts as too large.
constexpr std::uint32_t kMaxSide = JPEG_MAX_DIMENSION;

// A progressive file of a few hundred kilobytes can hold tens of thousands of scans, each one
// a pass over the whole picture. Real encoders write about ten, so this leaves ample room;
// on a large picture every scan costs more, so fewer are allowed: 500 up to a megapixel,
// then as many as 500 one-megapixel passes, and never fewer than 50.
constexpr int kMaxScans = 500;
constexpr int kMinScans = 50;
constexpr std::uint64_t kScanPixelBudget = 500ull * 1'000'000;

int max_scans(const jpeg_decompress_struct& cinfo) {
    const std::uint64_t pixels = std::uint64_t(cinfo.image_width) * cinfo.image_height;
    if (pixels == 0) return kMaxScans;
    return int(std::clamp<std::uint64_t>(kScanPixelBudget / pixels, kMinScans, kMaxScans));
}

struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    bool limits;
    jpeg_progress_mgr progress;
};

// libjpeg reports a premature end of data (or a marker inside the scan data) only as a warning
// and fills the rest of the picture with grey; converting that would write a damaged picture,
// so these warnings end the decoding with the library's own text.
bool is_fatal_warning(int code) { return code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER; }

}  // namespace

bool is_fatal_jpeg_warning(const char* text) {
    jpeg_error_mgr err;
    jpeg_std_error(&err);
    for (const int code : {JWRN_JPEG_EOF, JWRN_HIT_MARKER})
        if (std::strcmp(text, err.jpeg_message_table[code]) == 0) return true;
    return false;
}

namespace {

void error_exit(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    const int code = err->pub.msg_code;
    err->limits = code == JERR_OUT_OF_MEMORY || code == JERR_NO_BACKING_STORE || code == JERR_IMAGE_TOO_BIG;
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

void emit_message(j_common_ptr cinfo, int level) {
    if (level < 0 && is_fatal_warning(cinfo->err->msg_code)) error_exit(cinfo);
}

void check_scans(j_common_ptr common) {
    if (common->is_decompressor) {
        auto* cinfo = reinterpret_cast<j_decompress_ptr>(common);
        const int limit = max_scans(*cinfo);
        if (cinfo->input_scan_number > limit) {
            auto* err = reinterpret_cast<ErrorManager*>(common->err);
            err->limits = false;
            std::snprintf(err->message, sizeof err->message, "JPEG has more than %d scans", limit);
            std::longjmp(err->jump, 1);
        }
    }
}

// An ICC profile's chunk count is one byte, so no profile has more than 255 chunks.
constexpr int kMaxIccChunks = 255;
constexpr std::uint8_t kIccId[12] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};

// The APP2 segments that can belong to a profile, in file order. libjpeg's own saving keeps
// every segment in a list that it walks for each new one, which takes time quadratic in the
// number of segments; the chunks here live in libjpeg's image pool and cost nothing to append.
struct IccChunks {
    JOCTET* data[kMaxIccChunks];
    unsigned size[kMaxIccChunks];
    std::uint8_t seq[kMaxIccChunks];
    std::uint8_t count[kMaxIccChunks];
    int kept;
    bool too_many;  // more chunks than any profile has: the profile is damaged
};

struct Source {
    jpeg_source_mgr pub;
    std::FILE* file;
    bool read_error;
    IccChunks icc;
    JOCTET buffer[kInputChunk];
};

void init_source(j_decompress_ptr) {}

boolean fill_input_buffer(j_decompress_ptr cinfo) {
    auto* src = reinterpret_cast<Source*>(cinfo->src);
    const std::size_t n = std::fread(src->buffer, 1, kInputChunk, src->file);
    if (n == 0) {
        if (std::ferror(src->file)) src->read_error = true;
        // A fake end-of-image marker; the warning below stops the decoding before it is used.
        src->buffer[0] = 0xFF;
        src->buffer[1] = JPEG_EOI;
        src->pub.next_input_byte = src->buffer;
        src->pub.bytes_in_buffer = 2;
        WARNMS(cinfo, JWRN_JPEG_EOF);
        return TRUE;
    }
    src->pub.next_input_byte = src->buffer;
    src->pub.bytes_in_buffer = n;
    return TRUE;
}

void skip_input_data(j_decompress_ptr cinfo, long count) {
    auto* src = reinterpret_cast<Source*>(cinfo->src);
    if (count <= 0) return;
    while (std::size_t(count) > src->pub.bytes_in_buffer) {
        count -= long(src->pub.bytes_in_buffer);
        (void)fill_input_buffer(cinfo);
    }
    src->pub.next_input_byte += count;
    src->pub.bytes_in_buffer -= std::size_t(count);
}

void term_source(j_decompress_ptr) {}

// Reads |n| bytes of the current segment; the end of the file ends the decoding (see
// fill_input_buffer), so this always delivers.
void read_segment_bytes(j_decompress_ptr cinfo, JOCTET* dst, std::size_t n) {
    jpeg_source_mgr* src = cinfo->src;
    while (n > 0) {
        if (src->bytes_in_buffer == 0) (void)(*src->fill_input_buffer)(cinfo);
        const std::size_t take = std::min(n, src->bytes_in_buffer);
        std::memcpy(dst, src->next_input_byte, take);
        src->next_input_byte += take;
        src->bytes_in_buffer -= take;
        dst += take;
        n -= take;
    }
}

// The APP2 processor: keeps "ICC_PROFILE" chunks, at most as many as a profile can have, and
// passes over every other segment, so each one costs no more than reading its bytes.
boolean read_app2(j_decompress_ptr cinfo) {
    auto* src = reinterpret_cast<Source*>(cinfo->src);
    IccChunks& icc = src->icc;
    JOCTET length_bytes[2];
    read_segment_bytes(cinfo, length_bytes, 2);
    const unsigned length = unsigned(length_bytes[0]) << 8 | length_bytes[1];
    if (length < 2) ERREXIT(cinfo, JERR_BAD_LENGTH);
    unsigned remaining = length - 2;
    if (remaining >= 14) {
        JOCTET head[14];
        read_segment_bytes(cinfo, head, 14);
        remaining -= 14;
        if (std::memcmp(head, kIccId, sizeof kIccId) == 0) {
            if (icc.kept == kMaxIccChunks) {
                icc.too_many = true;
            } else {
                const int i = icc.kept;
                icc.data[i] = remaining == 0
                                  ? nullptr
                                  : static_cast<JOCTET*>((*cinfo->mem->alloc_large)(
                                        reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, remaining));
                if (remaining > 0) read_segment_bytes(cinfo, icc.data[i], remaining);
                icc.size[i] = remaining;
                icc.seq[i] = head[12];
                icc.count[i] = head[13];
                icc.kept = i + 1;
                return TRUE;
            }
        }
    }
    (*cinfo->src->skip_input_data)(cinfo, long(remaining));
    return TRUE;
}

// The profile of the kept chunks, under the rules libjpeg's jpeg_read_icc_profile applies: one
// count in every chunk, each sequence number from 1 to the count exactly once.
std::optional<Bytes> assemble_icc(const IccChunks& icc) {
    if (icc.kept == 0 || icc.too_many) return std::nullopt;
    const unsigned count = icc.count[0];
    int at[kMaxIccChunks + 1];
    std::fill(std::begin(at), std::end(at), -1);
    std::size_t total = 0;
    for (int i = 0; i < icc.kept; ++i) {
        const unsigned seq = icc.seq[i];
        if (icc.count[i] != count || seq == 0 || seq > count || at[seq] >= 0) return std::nullopt;
        at[seq] = i;
        total += icc.size[i];
    }
    if (unsigned(icc.kept) != count || total == 0) return std::nullopt;
    Bytes profile;
    profile.reserve(total);
    for (unsigned seq = 1; seq <= count; ++seq) {
        const int i = at[seq];
        profile.insert(profile.end(), icc.data[i], icc.data[i] + icc.size[i]);
    }
    return profile;
}

// Owns the libjpeg state; everything that a longjmp may skip over is plain data.
struct Decompressor {
    jpeg_decompress_struct cinfo;
    ErrorManager err;
    Source src;

    explicit Decompressor(std::FILE* file) {
        std::memset(&cinfo, 0, sizeof cinfo);
        cinfo.err = jpeg_std_error(&err.pub);
        err.pub.error_exit = error_exit;
        err.pub.emit_message = emit_message;
        err.limits = false;
        err.message[0] = 0;
        std::memset(&err.progress, 0, sizeof err.progress);
        err.progress.progress_monitor = check_scans;
        src.file = file;
        src.read_error = false;
        src.pub.init_source = init_source;
        src.pub.fill_input_buffer = fill_input_buffer;
        src.pub.skip_input_data = skip_input_data;
        src.pub.resync_to_restart = jpeg_resync_to_restart;
        src.pub.term_source = term_source;
        src.pub.next_input_byte = nullptr;
        src.pub.bytes_in_buffer = 0;
        src.icc.kept = 0;
        src.icc.too_many = false;
    }
    ~Decompressor() { jpeg_destroy_decompress(&cinfo); }

    ImageError failure() const {
        if (src.read_error) return ImageError::io(EIO);
        if (err.limits) return ImageError::limits();
        return ImageError::format(err.message);
    }
};

// Each step runs under its own setjmp so that no C++ object lives across a longjmp.
bool start(Decompressor& d, bool want_icc) {
    if (setjmp(d.err.jump)) return false;
    jpeg_create_decompress(&d.cinfo);
    d.cinfo.src = &d.src.pub;
    d.cinfo.progress = &d.err.progress;
    // libjpeg's working memory counts against the same limit as the pixels.
    d.cinfo.mem->max_memory_to_use = long(kDecodeAllocationLimit);
    if (want_icc) jpeg_set_marker_processor(&d.cinfo, JPEG_APP0 + 2, read_app2);
    jpeg_read_header(&d.cinfo, TRUE);
    if (d.cinfo.image_width > kMaxSide || d.cinfo.image_height > kMaxSide)
        ERREXIT(&d.cinfo, JERR_IMAGE_TOO_BIG);
    return true;
}

bool is_cmyk(const jpeg_decompress_struct& cinfo) {
    return cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
}

// Adobe writes CMYK inverted (0 = full ink); YCCK decodes to that same inverted CMYK.
void cmyk_to_rgba(std::uint8_t* row, std::uint32_t width, bool inverted) {
    for (std::uint32_t x = 0; x < width; ++x, row += 4) {
        unsigned c = row[0], m = row[1], y = row[2], k = row[3];
        if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
        row[0] = std::uint8_t((c * k + 127) / 255);
        row[1] = std::uint8_t((m * k + 127) / 255);
        row[2] = std::uint8_t((y * k + 127) / 255);
        row[3] = 255;
    }
}

// The inverse DCT leaves out the higher frequencies and gives the picture at 1/8, 2/8 or 4/8 of
// its size for a fraction of the work. 5/8 to 7/8 have no fast path but still spare the memory
// of a full-size picture where the smaller scales fall short. 3/8 is passed over: where it would
// do, 4/8 decodes as fast.
// |stored| scaled by n / 8 as libjpeg rounds: each side rounded up.
PixelSize eighths_of(PixelSize stored, unsigned n) {
    return {std::uint32_t((std::uint64_t(stored.width) * n + 7) / 8),
            std::uint32_t((std::uint64_t(stored.height) * n + 7) / 8)};
}

unsigned reduced_eighths(PixelSize stored, PixelSize at_least) {
    for (unsigned n : {1u, 2u, 4u, 5u, 6u, 7u}) {
        const PixelSize size = eighths_of(stored, n);
        if (size.width >= at_least.width && size.height >= at_least.height) return n;
    }
    return 8;
}

// The output size at scale_num / 8, as jpeg_start_decompress will make it.
bool scaled_size(Decompressor& d, unsigned eighths, std::uint32_t* width, std::uint32_t* height) {
    if (setjmp(d.err.jump)) return false;
    d.cinfo.scale_num = eighths;
    d.cinfo.scale_denom = 8;
    jpeg_calc_output_dimensions(&d.cinfo);
    *width = d.cinfo.output_width;
    *height = d.cinfo.output_height;
    return true;
}

bool read_pixels(Decompressor& d, Image& image) {
    if (setjmp(d.err.jump)) return false;
    jpeg_decompress_struct& cinfo = d.cinfo;
    const bool cmyk = is_cmyk(cinfo);
    cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    jpeg_start_decompress(&cinfo);
    if (cinfo.output_width != image.width() || cinfo.output_height != image.height() ||
        cinfo.output_components != 4)
        ERREXIT(&cinfo, JERR_EMPTY_IMAGE);
    const bool inverted = cinfo.saw_Adobe_marker;
    JSAMPROW rows[16];
    while (cinfo.output_scanline < cinfo.output_height) {
        const JDIMENSION first = cinfo.output_scanline;
        const JDIMENSION count = std::min<JDIMENSION>(16, cinfo.output_height - first);
        for (JDIMENSION i = 0; i < count; ++i) rows[i] = image.row(first + i);
        const JDIMENSION got = jpeg_read_scanlines(&cinfo, rows, count);
        if (cmyk)
            for (JDIMENSION i = 0; i < got; ++i) cmyk_to_rgba(rows[i], image.width(), inverted);
    }
    // Reads on to the end-of-image marker, so a file cut after its last scan still fails.
    jpeg_finish_decompress(&cinfo);
    return true;
}

}  // namespace

PixelSize jpeg_reduced_size(PixelSize stored, PixelSize at_least) {
    return eighths_of(stored, reduced_eighths(stored, at_least));
}

DecodeResult<PixelSize> probe_jpeg(std::FILE* in) {
    auto d = std::make_unique<Decompressor>(in);
    if (!start(*d, false)) return unexpected(d->failure());
    return PixelSize{d->cinfo.image_width, d->cinfo.image_height};
}

DecodeResult<Decoded> decode_jpeg(std::FILE* in, Image* reuse) { return decode_jpeg_scaled(in, reuse, 0, 0); }

DecodeResult<Decoded> decode_jpeg_scaled(std::FILE* in, Image* reuse, std::uint32_t min_width,
                                         std::uint32_t min_height) {
    auto d = std::make_unique<Decompressor>(in);
    if (!start(*d, true)) return unexpected(d->failure());
    std::uint32_t width = d->cinfo.image_width, height = d->cinfo.image_height;
    if (auto ok = check_allocation(width, height); !ok) return unexpected(ok.error());

    unsigned eighths = 8;
    if (min_width > 0 && min_height > 0) {
        eighths = reduced_eighths({width, height}, {min_width, min_height});
        if (!scaled_size(*d, eighths, &width, &height)) return unexpected(d->failure());
    }

    std::optional<Bytes> icc = assemble_icc(d->src.icc);

    Image image = acquire_image(reuse, width, height);
    if (!read_pixels(*d, image)) {
        if (reuse && image.width() == width && image.height() == height) *reuse = std::move(image);
        return unexpected(d->failure());
    }
    return Decoded{std::move(image), std::move(icc), eighths};
}

}  // namespace pixmill::decoders
