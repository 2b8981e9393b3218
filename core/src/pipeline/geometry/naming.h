#pragma once

// Output file names from the naming template.

#include "core/src/base/conversion_types.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pixmill {

// The values of one file for the template fields.
struct NameFields {
    std::string name;  // {name}
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string date;  // {date}, "%Y%m%d"
    std::string time;  // {time}, "%H%M%S"
    std::uint64_t seq = 1;
    std::string ext;  // {ext}
};

// The longest file name the file systems take, in bytes.
inline constexpr std::size_t kMaxNameBytes = 255;

// The file name (no folder) of one output; it holds no slash or control
// character. Fails with the system's "name too long" as soon as the name
// passes |max_bytes|, however long the template would make it.
ConvertResult<std::string> expand_name_template(std::string_view template_text, const NameFields& fields,
                                                std::size_t max_bytes = kMaxNameBytes);

// The file name without its last extension, as valid UTF-8; "image" when the
// path has no file name.
std::string source_stem(const std::filesystem::path& source);

// The part of the file name after its last full stop, lower-cased; none when
// the name has no full stop other than a leading one.
std::optional<std::string> source_extension(const std::filesystem::path& source);

// The kept source extension when there is one, else the target format's.
std::string output_extension(const std::optional<std::string>& kept_extension, TargetFormat format);

}  // namespace pixmill
