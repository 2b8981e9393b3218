#pragma once

// The text shown for an operating-system error number.

#include <string>

namespace pixmill {

// The system's message for |error| and " (os error N)"; safe on any thread.
std::string os_error_text(int error);

}  // namespace pixmill
