/*
 * Builds the default and built-in settings values declared in settings.h and parses the colour
 * texts they carry. The default_* makers return value-initialised records, so every default comes
 * from the member initialisers in the header. builtin_presets starts each preset from those
 * defaults and changes only the fields that preset needs. default_app_settings joins the built-in
 * presets with a worker count taken from the online processor count, and parse_color stands apart,
 * turning a colour text into an Rgba or nothing.
 */
#include "core/src/settings/settings.h"

#include "core/src/base/text.h"

#include <unistd.h>

namespace pixmill {

// Each maker returns a value-initialised record, so its values are exactly the header's member
// initialisers; a default is changed there, not here.
ResizeSettings default_resize_settings() { return {}; }
OutputSettings default_output_settings() { return {}; }
CanvasSettings default_canvas_settings() { return {}; }
NamingSettings default_naming_settings() { return {}; }
DestinationSettings default_destination_settings() { return {}; }
MetadataSettings default_metadata_settings() { return {}; }
ConvertSettings default_convert_settings() { return {}; }
Preset default_preset() { return {}; }

std::vector<Preset> builtin_presets() {
    std::vector<Preset> presets;

    Preset blog{"builtin-blog", "ブログ掲載用（長辺1200px・WebP）", {}};
    blog.settings.resize.mode = ResizeMode::LongEdge;
    blog.settings.resize.edge = 1200;
    blog.settings.output.format = OutputFormat::Webp;
    presets.push_back(std::move(blog));

    Preset thumb{"builtin-thumbnail", "サムネイル（400×400px・中央で切り抜き）", {}};
    thumb.settings.resize.mode = ResizeMode::ShortEdge;
    thumb.settings.resize.edge = 400;
    thumb.settings.canvas.mode = CanvasMode::Size;
    thumb.settings.canvas.width = 400;
    thumb.settings.canvas.height = 400;
    thumb.settings.canvas.overflow = CanvasOverflow::Crop;
    thumb.settings.output.format = OutputFormat::Jpeg;
    presets.push_back(std::move(thumb));

    Preset sns{"builtin-sns", "SNS投稿（1080×1080px・JPEG）", {}};
    sns.settings.resize.mode = ResizeMode::Fit;
    sns.settings.resize.width = 1080;
    sns.settings.resize.height = 1080;
    sns.settings.canvas.mode = CanvasMode::Size;
    sns.settings.canvas.width = 1080;
    sns.settings.canvas.height = 1080;
    sns.settings.output.format = OutputFormat::Jpeg;
    presets.push_back(std::move(sns));

    Preset photo{"builtin-photo", "写真軽量化（長辺1920px・JPEG）", {}};
    photo.settings.resize.mode = ResizeMode::LongEdge;
    photo.settings.resize.edge = 1920;
    photo.settings.output.format = OutputFormat::Jpeg;
    presets.push_back(std::move(photo));

    Preset webp{"builtin-webp", "形式変換のみ（WebP）", {}};
    webp.settings.output.format = OutputFormat::Webp;
    presets.push_back(std::move(webp));

    return presets;
}

// sysconf gives -1 on failure, and 0 is treated the same way, giving 2; otherwise the count is
// capped at 4, so 8 processors give 4 and 3 give 3.
std::uint64_t default_parallel() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n <= 0) return 2;
    return n > 4 ? 4 : static_cast<std::uint64_t>(n);
}

AppSettings default_app_settings() {
    AppSettings s;
    s.presets = builtin_presets();
    s.parallel = default_parallel();
    return s;
}

ConvertSettings copy_convert_settings(const ConvertSettings& settings) { return settings; }

static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<Rgba> parse_color(std::string_view text) {
    std::string_view t = trim_white_space(text);
    // Only an 11-byte trimmed text can be the word; each ASCII capital is lowered by adding 32
    // before comparing, so "TRANSPARENT" and " Transparent " both give fully transparent black.
    if (t.size() == 11) {
        static constexpr std::string_view kTransparent = "transparent";
        bool same = true;
        for (std::size_t i = 0; i < t.size(); ++i) {
            char c = t[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
            if (c != kTransparent[i]) {
                same = false;
                break;
            }
        }
        if (same) return Rgba{0, 0, 0, 0};
    }
    if (t.empty() || t[0] != '#') return std::nullopt;
    std::string_view digits = t.substr(1);
    // The '#' form takes exactly 3 or 6 digits, so 4 or 8 digits (an alpha channel) are refused; v
    // has room for the longest case.
    if (digits.size() != 3 && digits.size() != 6) return std::nullopt;
    int v[6];
    for (std::size_t i = 0; i < digits.size(); ++i) {
        v[i] = hex_value(digits[i]);
        if (v[i] < 0) return std::nullopt;
    }
    // The short form repeats each digit, and d*17 equals d*16+d, so "#8af" gives 136, 170, 255;
    // alpha is 255 in both '#' forms.
    if (digits.size() == 3)
        return Rgba{std::uint8_t(v[0] * 17), std::uint8_t(v[1] * 17), std::uint8_t(v[2] * 17), 255};
    return Rgba{std::uint8_t(v[0] * 16 + v[1]), std::uint8_t(v[2] * 16 + v[3]),
                std::uint8_t(v[4] * 16 + v[5]), 255};
}

}  // namespace pixmill
