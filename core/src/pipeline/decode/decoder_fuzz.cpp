// Fuzz targets for the decoder entries and the EXIF reader. Built once per entry with
// PIXMILL_FUZZ_ENTRY naming it; the input is served through a stdio stream, as a file would be.

#include <algorithm>
#include <cstdio>
#include <optional>

#include "core/src/pipeline/decode/decoders.h"

using namespace pixmill;
using namespace pixmill::decoders;

namespace {

struct Stream {
    std::FILE* file;
    Stream(const std::uint8_t* data, std::size_t size)
        : file(size ? ::fmemopen(const_cast<std::uint8_t*>(data), size, "rb") : std::tmpfile()) {}
    ~Stream() {
        if (file) std::fclose(file);
    }
};

#if !defined(PIXMILL_FUZZ_EXIF)
// A reduced size of 1/8 to 7/8 of |stored|, picked by the input's bytes so that every input
// reaches one and mutations move it.
PixelSize reduced_target(PixelSize stored, const std::uint8_t* data, std::size_t size) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < size; ++i) sum += data[i];
    const unsigned n = sum % 7 + 1;
    return {std::uint32_t((std::uint64_t(stored.width) * n + 7) / 8),
            std::uint32_t((std::uint64_t(stored.height) * n + 7) / 8)};
}

void run_decoder(DecoderFormat format, const std::uint8_t* data, std::size_t size) {
    const DecoderEntry entry = decoder_entry(format);
    std::optional<PixelSize> small;
    {
        Stream s(data, size);
        if (!s.file) return;
        auto probed = entry.probe(s.file);
        // Huge pictures within the allocation limit only cost time here; the limit itself is
        // covered by the unit tests.
        if (probed && std::uint64_t(probed->width) * probed->height <= (1u << 22)) small = *probed;
    }
    Image full;
    if (small) {
        Stream s(data, size);
        if (s.file)
            if (auto decoded = entry.decode(s.file, nullptr)) full = std::move(decoded->image);
    }
    if (small && entry.decode_reduced && small->width > 0 && small->height > 0) {
        // Decoded again into the full picture's buffer, as a job reuses one: the size it gives
        // is the one it promised the memory plan.
        const PixelSize target = reduced_target(*small, data, size);
        Stream s(data, size);
        if (s.file) {
            auto decoded = entry.decode_reduced(s.file, &full, target.width, target.height);
            const PixelSize promised = entry.reduced_size(*small, target);
            if (decoded &&
                (decoded->image.width() != promised.width || decoded->image.height() != promised.height))
                __builtin_trap();
        }
    }
    if (auto animated = decoder_entry(format).is_animated) {
        Stream s(data, size);
        if (s.file) (void)animated(s.file);
    }
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
#if defined(PIXMILL_FUZZ_EXIF)
    // The reader looks for the block where the recognised kind keeps it.
    const auto kind = recognise_file_kind(FileHead(data, std::min(size, kRecogniseBytes)));
    Stream s(data, size);
    if (kind && s.file) (void)read_exif_from(s.file, *kind);
#else
    run_decoder(DecoderFormat::PIXMILL_FUZZ_ENTRY, data, size);
#endif
    return 0;
}
