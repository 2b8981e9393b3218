// Fuzz target: recognition by signature and the ISO base media brand scan.

#include "core/src/formats/formats.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> head(data, size);
    (void)pixmill::recognise_file_kind(head);
    (void)pixmill::detect_isobmff_brand(head);
    (void)pixmill::isobmff_is_sequence(head);
    return 0;
}
