// Fuzz target for the settings JSON reader: the text form ("settings.json",
// preset files) and the value form that command arguments take; a record
// that reads must also write and read back. The files are read as they
// stream: their outcome, error text included, must be that of the whole text
// read into a value first.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/src/base/json.h"
#include "core/src/settings/record_io.h"
#include "core/src/settings/settings_text.h"
#include "core/src/settings/settings_value.h"

namespace {

template <class R>
bool same(const pixmill::Result<R, std::string>& a, const pixmill::Result<R, std::string>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return a.error() == b.error();
    if constexpr (std::is_same_v<R, pixmill::JobOptions>)
        return a->settings == b->settings && a->recursive == b->recursive &&
               a->allowOverwriteSource == b->allowOverwriteSource && a->parallel == b->parallel;
    else
        return *a == *b;
}

template <class R>
pixmill::Result<R, std::string> from_tree(std::string_view text) {
    auto node = pixmill::json::parse(text);
    if (!node) return pixmill::unexpected(node.error());
    return pixmill::record_io::read_record<R>(*node);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using pixmill::record_io::Order;
    using pixmill::record_io::read_document;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto settings = pixmill::read_app_settings(text)) {
        if (!pixmill::read_app_settings(pixmill::write_app_settings(*settings))) std::abort();
    }
    (void)pixmill::read_preset_file(text);
    if (!same(read_document<Order::Text, pixmill::AppSettings>(text), from_tree<pixmill::AppSettings>(text)))
        std::abort();
    if (!same(read_document<Order::Text, pixmill::PresetFile>(text), from_tree<pixmill::PresetFile>(text)))
        std::abort();
    auto value = pixmill::parse_json_value(text);
    if (value) {
        (void)pixmill::app_settings_from_value(*value);
        (void)pixmill::job_options_from_value(*value);
    }
    const auto whole =
        value ? pixmill::job_options_from_value(*value)
              : pixmill::Result<pixmill::JobOptions, std::string>(pixmill::unexpected(value.error()));
    if (!same(pixmill::job_options_from_text(text), whole)) std::abort();
    return 0;
}
