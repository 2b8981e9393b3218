/*
 * Builds the message for an enum text that matches none of the accepted names.
 */
#include "core/src/settings/record_io.h"

namespace pixmill::record_io {

// Joins names by count. One name gives `a`, two give `a` or `b`, more give "one of `a`, `b`, `c`".
// For example, "big" against {x, y} gives "unknown variant `big`, expected `x` or `y`".
std::string unknown_variant(std::string_view text, const std::string_view* names, std::size_t count) {
    std::string out = "unknown variant `" + std::string(text) + "`, expected ";
    auto quoted = [](std::string_view name) { return "`" + std::string(name) + "`"; };
    if (count == 1) {
        out += quoted(names[0]);
    } else if (count == 2) {
        out += quoted(names[0]) + " or " + quoted(names[1]);
    } else {
        out += "one of ";
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0) out += ", ";
            out += quoted(names[i]);
        }
    }
    return out;
}

}  // namespace pixmill::record_io
