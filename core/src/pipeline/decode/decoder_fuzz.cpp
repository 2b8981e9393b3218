// Fuzz targets for the decoder entries and the EXIF reader. Built once per entry with
// PIXMILL_FUZZ_ENTRY naming it; the input is served through a stdio stream, as a file would be.

#include <algorithm>
#include <cstdio>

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
void run_decoder(DecoderFormat format, const std::uint8_t* data, std::size_t size) {
    bool small = false;
    {
        Stream s(data, size);
        if (!s.file) return;
        auto probed = decoder_entry(format).probe(s.file);
        // Huge pictures within the allocation limit only cost time here; the limit itself is
        // covered by the unit tests.
        small = probed && std::uint64_t(probed->width) * probed->height <= (1u << 22);
    }
    if (small) {
        Stream s(data, size);
        if (s.file) (void)decoder_entry(format).decode(s.file, nullptr);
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
