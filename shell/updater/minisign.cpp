/*
 * Checks minisign signatures with libsodium. parse_minisign_public_key turns a base64-encoded
 * public key file into a key id and a 32-byte Ed25519 key. verify_minisign accepts the signature
 * file as plain text or as base64 of it, and checks its key id against the key. It then verifies
 * the signature over the data, directly for "Ed" and over a BLAKE2b hash for "ED". Last, it checks
 * the global signature over the signature bytes and the trusted comment.
 */
#include "shell/updater/minisign.h"

#include <sodium.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace pixmill {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

UpdaterError fail(std::string text) { return UpdaterError{std::move(text)}; }

// sodium_init returns 0 on first start and 1 when already started, and both pass here, so calling
// it on every verify does no harm.
bool init_sodium() { return sodium_init() >= 0; }

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    // Leaves room for the largest possible result: 56 characters give 56/4*3+3 = 45 bytes. The
    // vector is cut to the decoded length afterwards.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t len = 0;
    const char* end = nullptr;
    // Whitespace is skipped, but end must reach the end of text, so any other leftover character
    // rejects the whole string.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(len);
    return out;
}

// A trailing \r is dropped so CRLF files read the same. Blank lines stay as empty entries, but a
// final newline adds none: "a\n\nb\n" gives "a", "", "b".
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// minisign shows key ids as the hexadecimal of a little-endian number.
std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
    std::string out;
    char buf[3];
    // Walks from the last byte down, so bytes 01 02 … 08 print as "0807060504030201".
    for (std::size_t i = id.size(); i-- > 0;) {
        std::snprintf(buf, sizeof buf, "%02X", id[i]);
        out += buf;
    }
    return out;
}

}  // namespace

Result<MinisignPublicKey, UpdaterError> parse_minisign_public_key(std::string_view base64_file) {
    auto file = decode_base64(base64_file);
    if (!file) return unexpected(fail("The update public key is not valid base64"));
    std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
    std::optional<std::vector<std::uint8_t>> raw;
    // Only the first non-empty line that is not the untrusted comment is decoded. If that line is
    // bad, parsing fails rather than trying later lines.
    for (std::string_view line : split_lines(text)) {
        if (line.empty() || line.starts_with(kUntrustedPrefix)) continue;
        raw = decode_base64(line);
        break;
    }
    // The 42 bytes are "Ed", an 8-byte key id and a 32-byte key, copied out below.
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
        return unexpected(fail("The update public key is not a minisign public key"));
    MinisignPublicKey key;
    std::copy(raw->begin() + 2, raw->begin() + 10, key.key_id.begin());
    std::copy(raw->begin() + 10, raw->end(), key.key.begin());
    return key;
}

Result<void, UpdaterError> verify_minisign(std::span<const std::uint8_t> data, std::string_view signature,
                                           const MinisignPublicKey& key) {
    if (!init_sodium()) return unexpected(fail("The signature cannot be checked: libsodium failed to start"));
    std::string decoded;
    std::string_view file = signature;
    if (!file.starts_with(kUntrustedPrefix)) {
        auto bytes = decode_base64(signature);
        if (!bytes) return unexpected(fail("The update signature is not valid base64"));
        decoded.assign(bytes->begin(), bytes->end());
        file = decoded;
    }
    std::vector<std::string_view> lines = split_lines(file);
    // lines[0] is the untrusted comment, lines[1] the signature, lines[2] the trusted comment and
    // lines[3] the global signature. Any further lines are ignored.
    if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix))
        return unexpected(fail("The update signature is not a minisign signature"));
    auto sig = decode_base64(lines[1]);
    auto global_sig = decode_base64(lines[3]);
    // The 74 signature bytes are two algorithm letters, the 8-byte key id and the 64-byte
    // signature, which starts at offset 10.
    if (!sig || sig->size() != 74 || !global_sig || global_sig->size() != crypto_sign_BYTES)
        return unexpected(fail("The update signature is not a minisign signature"));

    std::string_view algorithm(reinterpret_cast<const char*>(sig->data()), 2);
    if (algorithm != "Ed" && algorithm != "ED")
        return unexpected(fail("The update signature uses an unknown algorithm"));
    std::array<std::uint8_t, 8> key_id;
    std::copy(sig->begin() + 2, sig->begin() + 10, key_id.begin());
    if (key_id != key.key_id)
        return unexpected(fail("The update was signed with another key (key id " + key_id_text(key_id) +
                               ", expected " + key_id_text(key.key_id) + ")"));
    const std::uint8_t* sig_bytes = sig->data() + 10;

    int bad;
    if (algorithm == "ED") {
        // "ED" signs a 64-byte BLAKE2b hash of the data instead of the data itself.
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash;
        crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
        bad = crypto_sign_verify_detached(sig_bytes, hash.data(), hash.size(), key.key.data());
    } else {
        bad = crypto_sign_verify_detached(sig_bytes, data.data(), data.size(), key.key.data());
    }
    if (bad != 0) return unexpected(fail("The signature does not match the update"));

    // The global signature covers the 64 signature bytes followed by the comment text after its
    // prefix. A changed comment therefore fails even when the data check passed.
    std::string_view trusted = lines[2].substr(kTrustedPrefix.size());
    std::vector<std::uint8_t> signed_comment(sig_bytes, sig_bytes + crypto_sign_BYTES);
    signed_comment.insert(signed_comment.end(), trusted.begin(), trusted.end());
    if (crypto_sign_verify_detached(global_sig->data(), signed_comment.data(), signed_comment.size(),
                                    key.key.data()) != 0)
        return unexpected(fail("The trusted comment of the update signature does not match"));
    return {};
}

}  // namespace pixmill
