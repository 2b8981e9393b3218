/*
 * Callbacks that let libheif read a HeifInput. The position lives in the struct, reads and seeks
 * are checked against its size, and 0 means success while 1 means failure.
 */
#include "core/src/os_decoder/heif_reader.h"

namespace pixmill {
namespace {

std::int64_t input_position(void* user) { return static_cast<HeifInput*>(user)->position; }

int input_read(void* dst, std::size_t n, void* user) {
    auto* in = static_cast<HeifInput*>(user);
    if (in->position < 0) return 1;
    const auto at = std::uint64_t(in->position);
    // Comparing n with size - at cannot overflow as at + n could. A failed read leaves the
    // position unchanged.
    if (at > in->size || n > in->size - at || !in->read(at, dst, n)) return 1;
    in->position += std::int64_t(n);
    return 0;
}

int input_seek(std::int64_t position, void* user) {
    auto* in = static_cast<HeifInput*>(user);
    if (position < 0 || std::uint64_t(position) > in->size) return 1;
    in->position = position;
    return 0;
}

heif_reader_grow_status input_wait(std::int64_t target, void* user) {
    return target >= 0 && std::uint64_t(target) <= static_cast<HeifInput*>(user)->size
               ? heif_reader_grow_status_size_reached
               : heif_reader_grow_status_size_beyond_eof;
}

}  // namespace

const heif_reader kHeifInputReader{1, input_position, input_read, input_seek, input_wait};

}  // namespace pixmill
