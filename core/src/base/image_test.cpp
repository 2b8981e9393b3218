#include "core/src/base/image.h"

#include <gtest/gtest.h>

namespace pixmill {
namespace {

TEST(Image, ReshapeStaysWithinItsBuffer) {
    Image image(40, 30);
    const std::uint8_t* buffer = image.data();
    EXPECT_EQ(image.capacity(), 40u * 30 * 4);
    EXPECT_TRUE(image.reshape(30, 40));
    EXPECT_TRUE(image.reshape(10, 7));
    EXPECT_EQ(image.data(), buffer);
    EXPECT_EQ(image.stride(), 40u);
    EXPECT_EQ(image.byte_size(), 280u);
    EXPECT_FALSE(image.reshape(41, 30));
    EXPECT_EQ(image.width(), 10u);  // unchanged by the refusal
    EXPECT_FALSE(Image().reshape(1, 1));

    Image moved = std::move(image);
    EXPECT_TRUE(image.empty());
    EXPECT_EQ(image.width(), 0u);
    EXPECT_EQ(image.capacity(), 0u);
    EXPECT_EQ(moved.capacity(), 40u * 30 * 4);
}

// Pictures of any size smaller than a kept buffer reuse it: the smallest that fits.
TEST(PixelPool, ReusesBySmallestFittingCapacity) {
    PixelPool pool;
    Image big(100, 100), small(20, 20);
    const std::uint8_t* big_buffer = big.data();
    const std::uint8_t* small_buffer = small.data();
    pool.give(std::move(big));
    pool.give(std::move(small));
    EXPECT_EQ(pool.bytes(), (100u * 100 + 20 * 20) * 4);

    Image a = pool.take(15, 25);  // 1500 bytes fit the small buffer (1600)
    EXPECT_EQ(a.data(), small_buffer);
    EXPECT_EQ(a.width(), 15u);
    Image b = pool.take(99, 101);  // fits only the big one
    EXPECT_EQ(b.data(), big_buffer);
    EXPECT_EQ(pool.bytes(), 0u);
    Image c = pool.take(5, 5);  // nothing kept: a new buffer
    EXPECT_NE(c.data(), nullptr);
    EXPECT_EQ(c.capacity(), 100u);

    pool.give(std::move(b));
    Image* largest = pool.largest();
    ASSERT_NE(largest, nullptr);
    EXPECT_EQ(largest->data(), big_buffer);
    Image taken = std::move(*largest);  // what a decoder does with it
    EXPECT_EQ(pool.largest(), nullptr);
    EXPECT_EQ(pool.bytes(), 0u);
}

TEST(PixelPool, KeepsTheLargestFewAndClears) {
    PixelPool pool;
    for (std::uint32_t side = 1; side <= PixelPool::kKept + 2; ++side) pool.give(Image(side * 10, 10));
    std::size_t want = 0;
    for (std::uint32_t side = 3; side <= PixelPool::kKept + 2; ++side) want += side * 10 * 10 * 4;
    EXPECT_EQ(pool.bytes(), want);
    pool.give(Image());  // nothing to keep
    EXPECT_EQ(pool.bytes(), want);
    pool.clear();
    EXPECT_EQ(pool.bytes(), 0u);
    EXPECT_EQ(pool.largest(), nullptr);
}

}  // namespace
}  // namespace pixmill
