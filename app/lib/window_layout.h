#pragma once

// "window.json": where the window "main" was left.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pixmill {

struct WindowLayout {
    double left = 0;
    double top = 0;
    double width = 0;
    double height = 0;
    bool maximized = false;
    bool operator==(const WindowLayout&) const = default;
};

std::optional<WindowLayout> read_window_layout(std::string_view text);
std::string write_window_layout(const WindowLayout& layout);

std::optional<WindowLayout> load_window_layout(const std::filesystem::path& data_dir);
// Replaces the file in place; failures are silent.
void store_window_layout(const std::filesystem::path& data_dir, const WindowLayout& layout);

// What a save records, from the previous layout and the window's answers.
// Geometry stays the previous one while maximized or minimized, or when a
// query failed.
struct WindowState {
    bool maximized = false;
    bool minimized = false;
    double scale = 1.0;
    std::optional<std::pair<std::int32_t, std::int32_t>> outer_position;  // physical
    std::optional<std::pair<std::uint32_t, std::uint32_t>> inner_size;    // physical
};
WindowLayout next_window_layout(const std::optional<WindowLayout>& previous, const WindowState& state);

inline constexpr double kMinWidth = 720, kMinHeight = 560;
inline constexpr double kDefaultWidth = 940, kDefaultHeight = 780;

bool layout_usable(const std::optional<WindowLayout>& layout);

struct MonitorArea {
    double x = 0, y = 0, width = 0, height = 0;  // physical
    double scale = 1.0;
};

// The saved position is applied when the window's top-left region lies on
// one of the monitors.
bool position_on_some_monitor(const WindowLayout& layout, const std::vector<MonitorArea>& monitors);

}  // namespace pixmill
