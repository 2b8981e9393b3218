#pragma once

// Byte buffers: owned (Bytes) and borrowed (ByteSpan, valid only while its
// owner lives and is not resized).

#include <cstdint>
#include <span>
#include <vector>

namespace pixmill {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

}  // namespace pixmill
