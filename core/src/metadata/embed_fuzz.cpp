// Fuzz target for the chunk walkers of the PNG and WebP metadata embedding.
// Built once per container: PNG, or WebP with PIXMILL_FUZZ_WEBP defined.

#include <cstdint>

#include "core/src/metadata/embed_chunks.h"

namespace {

pixmill::CarriedMetadata carried() {
    pixmill::CarriedMetadata m;
    // An odd length checks the WebP padding byte; the bytes need not be a valid profile.
    m.icc = pixmill::Bytes(131, 0x5A);
    m.exif = pixmill::Bytes{'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const pixmill::CarriedMetadata metadata = carried();
    const pixmill::ByteSpan file(data, size);
#if defined(PIXMILL_FUZZ_WEBP)
    constexpr auto embed = pixmill::detail::embed_webp_metadata;
#else
    constexpr auto embed = pixmill::detail::embed_png_metadata;
#endif
    (void)embed(file, metadata);
    (void)embed(file, pixmill::CarriedMetadata{});
    return 0;
}
