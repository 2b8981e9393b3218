/*
 * Allocates pixel buffers with malloc or, for large ones, as 2 MiB-aligned memory marked for huge
 * pages, freed by FreePixels. It also keeps a small pool of released images for reuse: take hands
 * out the smallest kept buffer that fits, give returns one, and largest points into the pool.
 */
#include "core/src/base/image.h"

#include <sys/mman.h>
#include <algorithm>
#include <cstdlib>
#include <new>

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
        // aligned_alloc needs a size that is a multiple of the alignment: 8,400,000 bytes round up
        // to five huge pages, 10,485,760.
        std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
        p = std::aligned_alloc(kHugePage, rounded);
        if (p) madvise(p, rounded, MADV_HUGEPAGE);
    } else {
        // Zero bytes asks for one, so a null from malloc means only failure.
        p = std::malloc(bytes ? bytes : 1);
    }
    if (!p) throw std::bad_alloc();
    return std::unique_ptr<std::uint8_t[], FreePixels>(static_cast<std::uint8_t*>(p));
}

void PixelPool::drop_empty() {
    std::erase_if(m_kept, [](const Image& image) { return image.empty(); });
}

Image PixelPool::take(std::uint32_t width, std::uint32_t height) {
    // Kept images may turn empty while pooled, since largest() hands out a pointer into the pool;
    // they are dropped before any choice.
    drop_empty();
    const std::size_t need = std::size_t(width) * height * 4;
    auto best = m_kept.end();
    for (auto it = m_kept.begin(); it != m_kept.end(); ++it)
        if (it->capacity() >= need && (best == m_kept.end() || it->capacity() < best->capacity())) best = it;
    if (best == m_kept.end()) return Image(width, height);
    Image image = std::move(*best);
    m_kept.erase(best);
    image.reshape(width, height);
    return image;
}

void PixelPool::give(Image image) {
    drop_empty();
    if (image.empty()) return;
    m_kept.push_back(std::move(image));
    // Dropping the smallest keeps the kKept largest buffers.
    if (m_kept.size() > kKept) {
        auto smallest = std::min_element(m_kept.begin(), m_kept.end(), [](const Image& a, const Image& b) {
            return a.capacity() < b.capacity();
        });
        m_kept.erase(smallest);
    }
}

Image* PixelPool::largest() {
    drop_empty();
    auto it = std::max_element(m_kept.begin(), m_kept.end(),
                               [](const Image& a, const Image& b) { return a.capacity() < b.capacity(); });
    return it == m_kept.end() ? nullptr : &*it;
}

std::size_t PixelPool::bytes() const {
    std::size_t sum = 0;
    for (const Image& image : m_kept) sum += image.capacity();
    return sum;
}

}  // namespace pixmill
