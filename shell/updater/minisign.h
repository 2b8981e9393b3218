#pragma once

// minisign public keys and signatures (Ed25519; "ED" signatures sign the
// BLAKE2b-512 hash of the data).

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/src/base/result.h"
#include "shell/updater/updater.h"

namespace pixmill {

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// |base64_file| is the base64 encoding of a public-key file (an untrusted
// comment line and the key line).
Result<MinisignPublicKey, UpdaterError> parse_minisign_public_key(std::string_view base64_file);

// |signature| is a signature file, as is or base64-encoded. Checks the key id,
// the signature of the data and the signature of the trusted comment.
Result<void, UpdaterError> verify_minisign(std::span<const std::uint8_t> data, std::string_view signature,
                                           const MinisignPublicKey& key);

}  // namespace pixmill
