// Fuzz target for the settings JSON reader: the text form ("settings.json",
// preset files) and the value form that command arguments take; a record
// that reads must also write and read back.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/src/settings/settings_text.h"
#include "core/src/settings/settings_value.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto settings = pixmill::read_app_settings(text)) {
        if (!pixmill::read_app_settings(pixmill::write_app_settings(*settings))) std::abort();
    }
    (void)pixmill::read_preset_file(text);
    if (auto value = pixmill::parse_json_value(text)) {
        (void)pixmill::app_settings_from_value(*value);
        (void)pixmill::job_options_from_value(*value);
    }
    return 0;
}
