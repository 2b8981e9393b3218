// Fuzz target: the platform decoder on bytes in memory.

#include "core/src/os_decoder/os_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)pixmill::decode_with_os_bytes(pixmill::ByteSpan(data, size));
    return 0;
}
