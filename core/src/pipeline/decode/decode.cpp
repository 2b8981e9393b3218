/*
 * Carries out the entry points declared in decode.h, plus the stdio helpers in namespace decoders.
 * Each entry point finds the kind's in-program decoder through decoder_format_for and
 * decoder_entry, opens its own FILE stream with open_file, and hands that stream to one function
 * of the entry. Any ImageError is then turned into a ConvertError by map_image_error. The helpers
 * read forward through seek_to, which skips short distances by reading rather than seeking.
 * check_allocation bounds a picture to kDecodeAllocationLimit bytes at four bytes a pixel. Kinds
 * with no in-program decoder go from decode_image to decode_with_os.
 */
#include "core/src/pipeline/decode/decode.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "core/src/base/source_file.h"
#include "core/src/os_decoder/os_decoder.h"
#include "core/src/pipeline/decode/decoders.h"
#include "core/src/pipeline/decode/orientation.h"

namespace pixmill {

namespace decoders {

// At four bytes a pixel the bound is 536870912 / 4 = 134217728 divided by height. So 16384 × 8192
// passes, since 134217728 / 8192 = 16384 is not exceeded, and 16384 × 8193 fails, since 134217728
// / 8193 rounds down to 16382. The zero test comes first, so the division never sees a zero
// height, and an empty picture is a Format error rather than Limits.
Result<void, ImageError> check_allocation(std::uint64_t width, std::uint64_t height) {
    if (width == 0 || height == 0) return unexpected(ImageError::format("image has no pixels"));
    // Divided rather than multiplied: 4 x width x height of two 32-bit sides can pass 2^64.
    if (width > 0xFFFFFFFFull || height > 0xFFFFFFFFull || width > kDecodeAllocationLimit / 4 / height)
        return unexpected(ImageError::limits());
    return {};
}

// reshape decides whether the held buffer can take width × height. When it can, the buffer leaves
// *reuse by move and becomes the returned image, so the caller gets it back only through the
// result.
Image acquire_image(Image* reuse, std::uint32_t width, std::uint32_t height) {
    if (reuse && reuse->reshape(width, height)) return std::move(*reuse);
    // A buffer too small for this picture is let go before the larger one is taken, so that
    // the two are never held at once and the worker keeps one buffer of this size, not both.
    if (reuse) *reuse = Image();
    return Image(width, height);
}

Result<FilePtr, int> open_file(const SourcePath& path, std::size_t buffer_size) {
    int error = 0;
    const int fd = open_source_file(path, &error);
    if (fd < 0) return unexpected(error);
    // Once fdopen succeeds the stream holds the descriptor, so only its failure leaves fd to be
    // closed here.
    FilePtr file(::fdopen(fd, "rb"));
    if (!file) {
        // EIO is used when errno holds 0, so the caller never receives 0 as an error.
        error = errno ? errno : EIO;
        ::close(fd);
        return unexpected(error);
    }
    // Full buffering of buffer_size bytes; the readers that look at headers only pass 8 KiB.
    std::setvbuf(file.get(), nullptr, _IOFBF, buffer_size);
    // A stream that has never been positioned does not know its offset, and each ftello (which
    // seek_to asks before every read) would then cost a system call.
    if (::fseeko(file.get(), 0, SEEK_SET) != 0) return unexpected(errno ? errno : EIO);
    return file;
}

// A short read, at end of file or on an error, gives false; read_failure tells the two apart
// afterwards.
bool read_exact(std::FILE* in, void* dst, std::size_t n) { return std::fread(dst, 1, n, in) == n; }

bool skip_ahead(std::FILE* in, std::uint64_t n) {
    // Skips of up to 4096 bytes read through a stack scratch buffer instead of seeking; n of 0
    // returns true without reading.
    if (n <= 4096) {
        std::uint8_t scratch[4096];
        return n == 0 || read_exact(in, scratch, std::size_t(n));
    }
    // Longer skips seek relative to here, and counts above 0x7FFFFFFFFFFF are refused before the
    // off_t cast.
    return n <= 0x7FFFFFFFFFFFull && ::fseeko(in, off_t(n), SEEK_CUR) == 0;
}

bool seek_to(std::FILE* in, std::uint64_t offset) {
    if (offset > 0x7FFFFFFFFFFFull) return false;
    // ftello answers from the stream's own record, without a system call.
    const off_t here = ::ftello(in);
    // Moving forward goes through skip_ahead. Moving back, an unknown position (ftello below 0) or
    // a failed skip falls through to an absolute seek.
    if (here >= 0 && std::uint64_t(here) <= offset && skip_ahead(in, offset - std::uint64_t(here)))
        return true;
    return ::fseeko(in, off_t(offset), SEEK_SET) == 0;
}

bool read_at(std::FILE* in, std::uint64_t offset, void* dst, std::size_t n) {
    return seek_to(in, offset) && read_exact(in, dst, n);
}

ImageError read_failure(std::FILE* in, const char* what) {
    // A stream error becomes Io with errno, or EIO when it holds 0. A plain end of file means the
    // data is cut short or wrong, so |what| is reported as Format.
    if (std::ferror(in)) return ImageError::io(errno ? errno : EIO);
    return ImageError::format(what);
}

}  // namespace decoders

bool can_decode_reduced(FileKind kind) {
    const auto format = decoder_format_for(kind);
    return format && decoders::decoder_entry(*format).decode_reduced;
}

PixelSize reduced_decode_size(FileKind kind, PixelSize stored, PixelSize at_least) {
    const auto format = decoder_format_for(kind);
    // Kinds with no in-program decoder, or with no reduced_size function, decode at the stored
    // size.
    if (!format || !decoders::decoder_entry(*format).reduced_size) return stored;
    return decoders::decoder_entry(*format).reduced_size(stored, at_least);
}

ConvertError map_image_error(const ImageError& error) {
    switch (error.kind) {
        case ImageError::Kind::Limits: return ConvertError::decode(kTooLargeForMemory);
        case ImageError::Kind::Io: return ConvertError::io(error.os_error);
        case ImageError::Kind::Format: return ConvertError::decode(error.text);
    }
    // Reached only for a kind value outside the three enumerators.
    return ConvertError::decode(error.text);
}

ConvertResult<bool> is_animated(FileKind kind, const SourcePath& path, ByteSpan head) {
    const FormatFacts facts = format_facts(kind);
    // |head| is read only for MajorBrand; Never and MajorBrand answer without opening the file.
    switch (facts.animation) {
        case AnimationTest::Never: return false;
        case AnimationTest::MajorBrand: return isobmff_is_sequence(head);
        case AnimationTest::Frames: break;
    }
    auto file = decoders::open_file(path);
    if (!file) return unexpected(ConvertError::io(file.error()));
    // facts.decoder is dereferenced unchecked for Frames kinds.
    // IsAnimated.KindsThatReadFramesHaveTheirDecodersTest holds the format table to giving each
    // such kind a decoder with is_animated.
    auto animated = decoders::decoder_entry(*facts.decoder).is_animated(file->get());
    if (!animated) return unexpected(map_image_error(animated.error()));
    return *animated;
}

ExifData read_exif(const SourcePath& path, FileKind kind) {
    auto file = decoders::open_file(path, 8 * 1024);
    // Any open failure gives the default ExifData: orientation 1 and no block.
    if (!file) return {};
    return decoders::read_exif_from(file->get(), kind);
}

std::optional<PixelSize> probe_dimensions(const SourcePath& path, FileKind kind) {
    auto file = decoders::open_file(path, 8 * 1024);
    if (!file) return std::nullopt;
    const auto format = decoder_format_for(kind);
    if (!format) return std::nullopt;
    auto size = decoders::decoder_entry(*format).probe(file->get());
    // The same allocation check as decoding runs here, so a size that decoding would refuse is not
    // reported.
    if (!size || !decoders::check_allocation(size->width, size->height)) return std::nullopt;
    return *size;
}

std::uint64_t decoding_memory(const SourcePath& path, FileKind kind) {
    // Only TIFF reports strip or tile memory; every other kind gives 0, as does a TIFF that cannot
    // be opened.
    if (decoder_format_for(kind) != DecoderFormat::Tiff) return 0;
    auto file = decoders::open_file(path, 8 * 1024);
    return file ? decoders::tiff_decoding_memory(file->get()) : 0;
}

ConvertResult<DecodedImage> decode_image(const SourcePath& path, FileKind kind, int orientation, Image* reuse,
                                         std::optional<PixelSize> at_least) {
    const auto format = decoder_format_for(kind);
    // Kinds without an in-program decoder go to decode_with_os with the path alone. Orientation,
    // reuse and at_least are not passed on, and scale stays 1.
    if (!format) {
        auto os = decode_with_os(path);
        if (!os) return unexpected(std::move(os).error());
        return DecodedImage{std::move(os->image), std::move(os->icc)};
    }
    auto file = decoders::open_file(path);
    if (!file) return unexpected(ConvertError::io(file.error()));
    // at_least is upright, but the decoder works in stored orientation, so orientations 5 to 8,
    // which swap the axes, swap it back. For example, 225 × 150 upright with orientation 6 asks
    // the decoder for 150 × 225.
    PixelSize stored = at_least.value_or(PixelSize{});
    if (orientation >= 5 && orientation <= 8) std::swap(stored.width, stored.height);
    const decoders::DecoderEntry decoder = decoders::decoder_entry(*format);
    // Without at_least, or for a decoder with no reduced path, the full decode runs and stored
    // goes unused.
    auto decoded = decoder.decode_reduced && at_least
                       ? decoder.decode_reduced(file->get(), reuse, stored.width, stored.height)
                       : decoder.decode(file->get(), reuse);
    if (!decoded) return unexpected(map_image_error(decoded.error()));
    // Orientation is applied after decoding, and eighths sets the scale: 2 eighths gives 0.25.
    return DecodedImage{apply_orientation(std::move(decoded->image), orientation), std::move(decoded->icc),
                        decoded->eighths / 8.0};
}

}  // namespace pixmill
