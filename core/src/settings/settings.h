/*
 * Declares the settings records with their defaults, the enumerations of their choices, and the
 * table that ties each enumerator to its JSON text. ConvertSettings gathers six parts of one
 * conversion; Preset names one such set, AppSettings holds the preset list, the current settings
 * and the run options, and PresetFile adds an app text and a version to a preset list. enum_name
 * and enum_from_name go between an enumerator and its text through EnumNames, so each text list
 * must stay in step with its enumerator order. Every record compares member by member with a
 * defaulted operator==.
 */
#pragma once

// The conversion settings, presets and persisted application settings.
// Plain values: they own their texts and copy by value.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pixmill {

enum class ResizeMode { None, Width, Height, LongEdge, ShortEdge, Fit, Percent };
enum class ResizeQuality { Standard, High };
enum class OutputFormat { Keep, Jpeg, Png, Webp, Avif };
enum class PngCompression { Standard, Max };
enum class CanvasMode { None, Uniform, Individual, Size, Aspect };
enum class CanvasAnchor { TopLeft, Top, TopRight, Left, Center, Right, BottomLeft, Bottom, BottomRight };
enum class CanvasOverflow { Shrink, Crop };
enum class DestinationMode { SameFolder, Folder, Ask };
enum class ConflictPolicy { Rename, Overwrite, Skip, Ask };
enum class MetadataMode { Keep, StripGps, StripAll };

// JSON texts of each enumeration, in declaration order (index = enum value).
template <class E>
struct EnumNames;

// Specialises EnumNames for one enumeration; the texts must follow the enumerator declaration
// order, because the index of a text is the enumerator's value.
#define PIXMILL_ENUM_NAMES(E, ...)                                 \
    template <>                                                    \
    struct EnumNames<E> {                                          \
        static constexpr std::string_view names[] = {__VA_ARGS__}; \
    };

PIXMILL_ENUM_NAMES(ResizeMode, "none", "width", "height", "longEdge", "shortEdge", "fit", "percent")
PIXMILL_ENUM_NAMES(ResizeQuality, "standard", "high")
PIXMILL_ENUM_NAMES(OutputFormat, "keep", "jpeg", "png", "webp", "avif")
PIXMILL_ENUM_NAMES(PngCompression, "standard", "max")
PIXMILL_ENUM_NAMES(CanvasMode, "none", "uniform", "individual", "size", "aspect")
PIXMILL_ENUM_NAMES(CanvasAnchor, "topLeft", "top", "topRight", "left", "center", "right", "bottomLeft",
                   "bottom", "bottomRight")
PIXMILL_ENUM_NAMES(CanvasOverflow, "shrink", "crop")
PIXMILL_ENUM_NAMES(DestinationMode, "sameFolder", "folder", "ask")
PIXMILL_ENUM_NAMES(ConflictPolicy, "rename", "overwrite", "skip", "ask")
PIXMILL_ENUM_NAMES(MetadataMode, "keep", "stripGps", "stripAll")
#undef PIXMILL_ENUM_NAMES

template <class E>
constexpr std::string_view enum_name(E value) {
    // Precondition: value is one of the declared enumerators, since its underlying value indexes
    // names directly; ResizeMode::Fit, value 5, gives "fit".
    return EnumNames<E>::names[static_cast<std::size_t>(value)];
}

template <class E>
constexpr std::optional<E> enum_from_name(std::string_view text) {
    // Exact, case-sensitive linear search, so "WebP" finds nothing; "longEdge" is found at index 3
    // and gives ResizeMode::LongEdge.
    const auto& names = EnumNames<E>::names;
    for (std::size_t i = 0; i < std::size(names); ++i)
        if (names[i] == text) return static_cast<E>(i);
    return std::nullopt;
}

// The text tests pin this member order as the order of the written members and of the array form,
// so ["fit",800,600] sets mode, width and height.
struct ResizeSettings {
    ResizeMode mode = ResizeMode::None;
    std::uint32_t width = 1200;
    std::uint32_t height = 1200;
    std::uint32_t edge = 1200;
    double percent = 50.0;
    bool noEnlarge = true;
    ResizeQuality quality = ResizeQuality::High;
    bool operator==(const ResizeSettings&) const = default;
};

struct OutputSettings {
    OutputFormat format = OutputFormat::Keep;
    // Stored as read: the text tests accept any value 0..255 here, including 0 and 150.
    std::uint8_t jpegQuality = 85;
    bool jpegProgressive = false;
    PngCompression pngCompression = PngCompression::Standard;
    std::uint8_t webpQuality = 80;
    bool webpLossless = false;
    std::uint8_t avifQuality = 60;
    std::uint8_t avifSpeed = 6;
    // Kept as text and turned into a colour with parse_color; the round-trip test stores "
    // Transparent " and gets the same text back.
    std::string background = "#ffffff";
    bool reencode = false;
    bool operator==(const OutputSettings&) const = default;
};

struct CanvasSettings {
    CanvasMode mode = CanvasMode::None;
    std::uint32_t padding = 40;
    std::uint32_t top = 0;
    std::uint32_t right = 0;
    std::uint32_t bottom = 0;
    std::uint32_t left = 0;
    std::uint32_t width = 1080;
    std::uint32_t height = 1080;
    std::uint32_t aspectWidth = 1;
    std::uint32_t aspectHeight = 1;
    std::string color = "#ffffff";
    CanvasAnchor anchor = CanvasAnchor::Center;
    CanvasOverflow overflow = CanvasOverflow::Shrink;
    bool operator==(const CanvasSettings&) const = default;
};

inline constexpr std::string_view kDefaultTemplate = "{name}_converted.{ext}";

struct NamingSettings {
    // The trailing underscore is needed because template is a C++ keyword.
    std::string template_ = std::string(kDefaultTemplate);  // JSON key "template"
    bool operator==(const NamingSettings&) const = default;
};

struct DestinationSettings {
    DestinationMode mode = DestinationMode::SameFolder;
    std::string folder;
    bool keepStructure = false;
    ConflictPolicy conflict = ConflictPolicy::Rename;
    bool operator==(const DestinationSettings&) const = default;
};

struct MetadataSettings {
    MetadataMode mode = MetadataMode::Keep;
    bool keepIcc = true;
    bool operator==(const MetadataSettings&) const = default;
};

struct ConvertSettings {
    ResizeSettings resize;
    OutputSettings output;
    CanvasSettings canvas;
    NamingSettings naming;
    DestinationSettings destination;
    MetadataSettings metadata;
    bool operator==(const ConvertSettings&) const = default;
};

struct Preset {
    std::string id;
    std::string name;
    ConvertSettings settings;
    bool operator==(const Preset&) const = default;
};

struct AppSettings {
    std::vector<Preset> presets;
    // Absent and empty differ: null reads as nullopt and "" as a present empty string, and both
    // are written back as they came.
    std::optional<std::string> defaultPresetId;
    std::optional<std::string> selectedPresetId;
    ConvertSettings current;
    bool recursive = false;
    bool allowOverwriteSource = false;
    // 2 is only the member default; default_app_settings replaces it with default_parallel() and
    // fills presets, which are empty in a default-constructed AppSettings.
    std::uint64_t parallel = 2;
    bool checkForUpdates = true;
    bool operator==(const AppSettings&) const = default;
};

struct PresetFile {
    std::string app;
    // The reader keeps any unsigned version (the tests read 2 and 7); a negative or fractional
    // version fails the read.
    std::uint32_t version = 0;
    std::vector<Preset> presets;
    bool operator==(const PresetFile&) const = default;
};

// The options of one conversion job.
struct JobOptions {
    ConvertSettings settings;
    bool recursive = false;
    bool allowOverwriteSource = false;
    std::uint64_t parallel = 0;  // clamped to 1..16 by the job run
    bool operator==(const JobOptions&) const = default;
};

ResizeSettings default_resize_settings();
OutputSettings default_output_settings();
CanvasSettings default_canvas_settings();
NamingSettings default_naming_settings();
DestinationSettings default_destination_settings();
MetadataSettings default_metadata_settings();
ConvertSettings default_convert_settings();
Preset default_preset();
std::vector<Preset> builtin_presets();
// Queries the online processor count on every call.
AppSettings default_app_settings();
// Online logical processors, at most 4; 2 when the count cannot be had.
std::uint64_t default_parallel();
ConvertSettings copy_convert_settings(const ConvertSettings& settings);

struct Rgba {
    // All channels are 0 by default, equal to what parse_color gives for "transparent"; equality
    // compares all four channels, alpha included.
    std::uint8_t r = 0, g = 0, b = 0, a = 0;
    bool operator==(const Rgba&) const = default;
};

// "transparent" (any ASCII case) or "#rgb" / "#rrggbb" after trimming
// Unicode white space; anything else is no colour.
std::optional<Rgba> parse_color(std::string_view text);

}  // namespace pixmill
