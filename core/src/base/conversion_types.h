#pragma once

// The error and the output format that every step of a conversion shares:
// decoders, encoders, the writer and the job.

#include "core/src/base/result.h"

#include <string>
#include <system_error>

namespace pixmill {

struct ConvertError {
    enum class Kind { Unsupported, Decode, Encode, Other, Io };
    Kind kind = Kind::Other;
    // The payload text; for Io without an error number, its own description.
    std::string text;
    // The operating-system error number for Io (0: none).
    int os_error = 0;

    static ConvertError unsupported(std::string t) { return {Kind::Unsupported, std::move(t), 0}; }
    static ConvertError decode(std::string t) { return {Kind::Decode, std::move(t), 0}; }
    static ConvertError encode(std::string t) { return {Kind::Encode, std::move(t), 0}; }
    static ConvertError other(std::string t) { return {Kind::Other, std::move(t), 0}; }
    // Also takes the stand-ins of core/src/base/source_file.h.
    static ConvertError io(int error_number);
    static ConvertError io_text(std::string description) { return {Kind::Io, std::move(description), 0}; }
    // From a std::error_code, keeping the errno when it is a system error.
    static ConvertError io(const std::error_code& ec);

    bool operator==(const ConvertError&) const = default;
};

// The payload of a decoding or encoding that would need more memory than it may take.
inline constexpr char kTooLargeForMemory[] = "画像が大きすぎてメモリに載りません";

// The text the user sees.
std::string format_convert_error(const ConvertError& error);

template <class T>
using ConvertResult = Result<T, ConvertError>;

enum class TargetFormat { Jpeg = 0, Png = 1, Webp = 2, Avif = 3 };

}  // namespace pixmill
