#pragma once

// The one stored pixel format: RGBA8, straight alpha, rows top to bottom.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "core/src/base/bytes.h"

namespace pixmill {

// Non-owning view; |data| must outlive the view. Rows are |stride| bytes apart.
struct ImageView {
    const std::uint8_t* data = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t stride = 0;

    const std::uint8_t* row(std::uint32_t y) const { return data + std::size_t(y) * stride; }
};

struct MutableImageView {
    std::uint8_t* data = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t stride = 0;

    std::uint8_t* row(std::uint32_t y) const { return data + std::size_t(y) * stride; }
    operator ImageView() const { return {data, width, height, stride}; }
};

// Owning, tightly packed (stride = width * 4). Move it; copying is explicit.
class Image {
public:
    Image() = default;
    // Pixels are left uninitialised: every producer writes every pixel.
    Image(std::uint32_t width, std::uint32_t height)
        : m_width(width),
          m_height(height),
          m_capacity(std::size_t(width) * height * 4),
          m_pixels(allocate_pixels(m_capacity)) {}

    Image(Image&& other) noexcept
        : m_width(std::exchange(other.m_width, 0)),
          m_height(std::exchange(other.m_height, 0)),
          m_capacity(std::exchange(other.m_capacity, 0)),
          m_pixels(std::move(other.m_pixels)) {}
    Image& operator=(Image&& other) noexcept {
        m_width = std::exchange(other.m_width, 0);
        m_height = std::exchange(other.m_height, 0);
        m_capacity = std::exchange(other.m_capacity, 0);
        m_pixels = std::move(other.m_pixels);
        return *this;
    }
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    Image clone() const {
        Image copy(m_width, m_height);
        std::copy(m_pixels.get(), m_pixels.get() + byte_size(), copy.m_pixels.get());
        return copy;
    }

    std::uint32_t width() const { return m_width; }
    std::uint32_t height() const { return m_height; }
    // The bytes the pixel buffer holds, at least byte_size().
    std::size_t capacity() const { return m_capacity; }
    // Takes the size |width| × |height| in the same buffer when it fits its capacity (the pixels
    // are then left as they are, so the new picture's producer writes them all); false otherwise.
    bool reshape(std::uint32_t width, std::uint32_t height) {
        if (!m_pixels || std::size_t(width) * height * 4 > m_capacity) return false;
        m_width = width;
        m_height = height;
        return true;
    }
    std::size_t stride() const { return std::size_t(m_width) * 4; }
    std::size_t byte_size() const { return stride() * m_height; }
    bool empty() const { return !m_pixels; }

    std::uint8_t* data() { return m_pixels.get(); }
    const std::uint8_t* data() const { return m_pixels.get(); }
    std::uint8_t* row(std::uint32_t y) { return m_pixels.get() + std::size_t(y) * stride(); }
    const std::uint8_t* row(std::uint32_t y) const { return m_pixels.get() + std::size_t(y) * stride(); }

    ImageView view() const { return {m_pixels.get(), m_width, m_height, stride()}; }
    MutableImageView mutable_view() { return {m_pixels.get(), m_width, m_height, stride()}; }

private:
    std::uint32_t m_width = 0;
    std::uint32_t m_height = 0;
    std::size_t m_capacity = 0;
    struct FreePixels {
        void operator()(std::uint8_t* p) const;
    };
    // Throws std::bad_alloc when the memory cannot be had.
    static std::unique_ptr<std::uint8_t[], FreePixels> allocate_pixels(std::size_t bytes);

    std::unique_ptr<std::uint8_t[], FreePixels> m_pixels;
};

// Pixel buffers kept between the files of one worker and reused by capacity: memory that is
// already mapped costs nothing to touch, while fresh memory costs a page fault per page, more
// than decoding on some machines. Holds at most kKept buffers: one file needs two at once (the
// decoded picture and the resized one), and each more kept is memory held for nothing. Not thread-safe: one
// per worker; what it keeps is freed by clear() or with the pool.
class PixelPool {
public:
    static constexpr std::size_t kKept = 2;

    // An image of |width| × |height| (pixels unset) in the smallest kept buffer that holds it,
    // else in a new one. Throws std::bad_alloc when memory runs out.
    Image take(std::uint32_t width, std::uint32_t height);
    // Keeps |image|'s buffer; when the pool is full, the smallest buffer goes.
    void give(Image image);
    // The largest kept buffer, for a decoder that takes a buffer to reuse; an image it moves
    // out leaves an empty one behind, which the pool then drops. Null when none is kept.
    Image* largest();
    std::size_t bytes() const;
    void clear() { m_kept.clear(); }

private:
    void drop_empty();
    std::vector<Image> m_kept;
};

}  // namespace pixmill
