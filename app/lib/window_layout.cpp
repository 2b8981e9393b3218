/*
 * Reads and writes the window layout as JSON, and decides what a save records and whether a saved
 * layout may be applied at start. read_window_layout accepts an object with the five keys or an
 * array in their order, and sends each value through read_field. write_window_layout always writes
 * the object form. The load and store functions wrap these around "window.json".
 */
#include "app/lib/window_layout.h"

#include "app/lib/files.h"
#include "core/src/base/json.h"
#include "core/src/base/text.h"

#include <algorithm>
#include <cmath>

namespace pixmill {

namespace {

// Any JSON number kind becomes a double; strings, null, booleans and containers give nothing, so
// {"top":null} fails the whole read.
std::optional<double> number_of(const json::Node& n) {
    switch (n.kind) {
        case json::Node::Kind::Unsigned: return static_cast<double>(n.unsigned_value);
        case json::Node::Kind::Negative: return static_cast<double>(n.negative_value);
        case json::Node::Kind::Double: return n.double_value;
        default: return std::nullopt;
    }
}

// Indexes 0 to 3 are left, top, width and height and take any number; index 4 is maximized and
// takes only a JSON boolean, so "maximized":1 fails. Callers keep the index below 5.
bool read_field(WindowLayout& out, int index, const json::Node& value) {
    if (index == 4) {
        if (value.kind != json::Node::Kind::Bool) return false;
        out.maximized = value.boolean;
        return true;
    }
    auto number = number_of(value);
    if (!number) return false;
    double* fields[] = {&out.left, &out.top, &out.width, &out.height};
    *fields[index] = *number;
    return true;
}

}  // namespace

// Any failure gives no layout, so a wrong value ends the reading at once.
std::optional<WindowLayout> read_window_layout(std::string_view text) {
    // Leading byte order marks are skipped, even more than one.
    json::Reader reader(skip_byte_order_marks(text));
    json::Node root, value;
    if (!reader.value(root)) return std::nullopt;
    WindowLayout layout;
    if (root.kind == json::Node::Kind::Array) {
        // In the array form, positions map to fields. A sixth element fails, and fields not
        // reached keep zero, so [10, 20] gives width and height 0.
        for (int index = 0; reader.element(); ++index)
            if (index >= 5 || !reader.value(value) || !read_field(layout, index, value)) return std::nullopt;
    } else if (root.kind == json::Node::Kind::Object) {
        static constexpr std::string_view kKeys[] = {"left", "top", "width", "height", "maximized"};
        bool seen[5] = {};
        std::string key;
        // Keys match exactly, so "Left" is skipped as unknown. An unknown key's value is skipped
        // whole but must still be valid JSON, and a known key given twice fails.
        while (reader.member(&key)) {
            const auto* found = std::find(std::begin(kKeys), std::end(kKeys), key);
            if (found == std::end(kKeys)) {
                if (!reader.skip_value()) return std::nullopt;
                continue;
            }
            const int k = static_cast<int>(found - std::begin(kKeys));
            if (seen[k] || !reader.value(value) || !read_field(layout, k, value)) return std::nullopt;
            seen[k] = true;
        }
    } else {
        return std::nullopt;
    }
    // Fails on anything after the root value, such as {"left":1} x.
    if (!reader.finish()) return std::nullopt;
    return layout;
}

// Writes all five keys, in a fixed order; a non-finite number comes out as null, which a later
// read rejects.
std::string write_window_layout(const WindowLayout& l) {
    json::Writer w(false);
    w.open('{');
    const std::pair<std::string_view, double> numbers[] = {
        {"left", l.left}, {"top", l.top}, {"width", l.width}, {"height", l.height}};
    for (const auto& [key, value] : numbers) {
        w.begin_member(key);
        w.number(value);
    }
    w.begin_member("maximized");
    w.boolean(l.maximized);
    w.close('}');
    return w.take();
}

// A missing or unreadable file counts as no layout.
std::optional<WindowLayout> load_window_layout(const std::filesystem::path& data_dir) {
    auto text = read_text_file(data_dir / "window.json");
    if (!text) return std::nullopt;
    return read_window_layout(*text);
}

void store_window_layout(const std::filesystem::path& data_dir, const WindowLayout& layout) {
    // Through a temporary file, so a reader never sees half a layout.
    (void)replace_file(data_dir / "window.json", write_window_layout(layout));
}

WindowLayout next_window_layout(const std::optional<WindowLayout>& previous, const WindowState& state) {
    // Without a previous layout, geometry starts at zero.
    WindowLayout next = previous.value_or(WindowLayout{});
    // Geometry is updated only for a normal window whose two queries both answered, and it is
    // converted to logical units: at scale 2, position (300, 180) and size (2000, 1400) give 150,
    // 90, 1000 and 700.
    if (!state.maximized && !state.minimized && state.outer_position && state.inner_size) {
        const double s = state.scale;
        next.left = state.outer_position->first / s;
        next.top = state.outer_position->second / s;
        next.width = state.inner_size->first / s;
        next.height = state.inner_size->second / s;
    }
    // A minimized window keeps the previous maximized flag, so a window that was maximized before
    // being minimized is still recorded as maximized.
    if (!state.minimized) next.maximized = state.maximized;
    return next;
}

bool layout_usable(const std::optional<WindowLayout>& layout) {
    // Fields left at zero by a partial file fail here; a width of 719 or a height of 559 is
    // refused.
    return layout && layout->width >= kMinWidth && layout->height >= kMinHeight;
}

bool position_on_some_monitor(const WindowLayout& l, const std::vector<MonitorArea>& monitors) {
    for (const auto& m : monitors) {
        // Each monitor is converted by its own scale; a scale of zero or less counts as 1.
        const double s = m.scale > 0 ? m.scale : 1.0;
        const double mx = m.x / s, my = m.y / s, mw = m.width / s, mh = m.height / s;
        // The window must start more than 100 units before the monitor's right edge and end more
        // than 100 units past its left edge. Its top must lie between the monitor's top and 50
        // units above its bottom. On a monitor 960 units wide, left 859 passes because 959 < 960.
        if (l.left + 100 < mx + mw && l.left + l.width - 100 > mx && l.top >= my && l.top + 50 < my + mh)
            return true;
    }
    // An empty monitor list gives false.
    return false;
}

}  // namespace pixmill
