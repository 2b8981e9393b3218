#include "base/image.h"

#include <cstdlib>
#include <new>
#include <sys/mman.h>

namespace pixmill {

namespace {
constexpr std::size_t kHugePage = std::size_t(2) << 20;
}

void Image::FreePixels::operator()(std::uint8_t* p) const { std::free(p); }

std::unique_ptr<std::uint8_t[], Image::FreePixels> Image::allocate_pixels(std::size_t bytes) {
    // Touching fresh memory costs one fault per page, more than decoding on
    // some machines; large pictures ask for huge pages to take 512 times fewer.
    void* p = nullptr;
    if (bytes >= 4 * kHugePage) {
        std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
        p = std::aligned_alloc(kHugePage, rounded);
        if (p) madvise(p, rounded, MADV_HUGEPAGE);
    } else {
        p = std::malloc(bytes ? bytes : 1);
    }
    if (!p) throw std::bad_alloc();
    return std::unique_ptr<std::uint8_t[], FreePixels>(static_cast<std::uint8_t*>(p));
}

}  // namespace pixmill
