/*
 * Builds I/O errors from error numbers or error codes and turns every ConvertError into the text
 * the user sees, wrapping decode and encode payloads in a fixed sentence.
 */
#include "core/src/base/conversion_types.h"

#include "core/src/base/os_error.h"
#include "core/src/base/source_file.h"

namespace pixmill {

ConvertError ConvertError::io(int error_number) {
    // These two values have no OS text, so they become text errors with os_error 0.
    if (error_number == kNotRegularFile) return io_text(kNotRegularFileText);
    if (error_number == kNulInPath) return io_text(kNulInPathText);
    return {Kind::Io, {}, error_number};
}

ConvertError ConvertError::io(const std::error_code& ec) {
    // Only these categories hold errno values; other codes keep their message.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return io(ec.value());
    return io_text(ec.message());
}

std::string format_convert_error(const ConvertError& error) {
    switch (error.kind) {
        case ConvertError::Kind::Unsupported:
        case ConvertError::Kind::Other: return error.text;
        case ConvertError::Kind::Decode: return "画像を読み込めませんでした（" + error.text + "）";
        case ConvertError::Kind::Encode: return "画像を書き出せませんでした（" + error.text + "）";
        case ConvertError::Kind::Io:
            if (error.os_error == 0) return error.text;
            return os_error_text(error.os_error);
    }
    return error.text;
}

}  // namespace pixmill
