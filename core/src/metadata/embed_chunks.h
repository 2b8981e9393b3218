#pragma once

// Chunk editing of encoded files; each returns none when it cannot read the
// file, so that the caller keeps the bytes as they are.

#include "core/src/metadata/metadata.h"

namespace pixmill::detail {

std::optional<Bytes> embed_png_metadata(ByteSpan png, const CarriedMetadata& carried);
std::optional<Bytes> embed_webp_metadata(ByteSpan webp, const CarriedMetadata& carried);

}  // namespace pixmill::detail
