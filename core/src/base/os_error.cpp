#include "core/src/base/os_error.h"

#include <cstring>

namespace pixmill {

std::string os_error_text(int error) {
    char buffer[256];
    // GNU strerror_r returns the text, which need not be in |buffer|.
    const char* text = strerror_r(error, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(error) + ")";
}

}  // namespace pixmill
