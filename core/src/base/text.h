#pragma once

// UTF-8 helpers shared by the settings, naming and path code.

#include <cstdint>
#include <string>
#include <string_view>

namespace pixmill {

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// Removes White_Space characters at both ends. Invalid UTF-8 is kept as is.
std::string_view trim_white_space(std::string_view text);

bool is_valid_utf8(std::string_view text);

// |text| without the U+FEFF characters at its very beginning, however many.
std::string_view skip_byte_order_marks(std::string_view text);

// Invalid sequences become U+FFFD.
std::string to_valid_utf8(std::string_view text);

// Simple (one-to-one) Unicode lower-casing of valid UTF-8.
std::string to_lower_unicode(std::string_view text);

// Decodes one code point at |pos| and advances it; returns U+FFFD and
// advances one byte on an invalid sequence.
char32_t decode_utf8(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t c);

}  // namespace pixmill
