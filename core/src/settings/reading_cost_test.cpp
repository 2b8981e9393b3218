// A settings file, a preset file or an options file may be 32 MiB: what
// reading it costs must follow what it holds. Keys that no record knows cost
// no memory, and a value that is kept costs about its text.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "core/src/settings/settings_text.h"
#include "core/src/settings/settings_value.h"
#include "core/src/testing/cost_test_support.h"
#include "core/src/testing/peak_memory_test_support.h"

namespace pixmill {
namespace {

// CPU time per byte of a plain "settings.json" as the program writes it.
double plain_seconds_per_byte() {
    const std::string plain = write_app_settings(default_app_settings());
    constexpr int kTimes = 300;
    const double spent = testing::least_thread_cpu([&] {
        for (int i = 0; i < kTimes; ++i) ASSERT_TRUE(read_app_settings(plain).has_value());
    });
    return spent / (double(plain.size()) * kTimes);
}

std::string repeated(std::string_view piece, std::size_t bytes) {
    std::string out;
    out.reserve(bytes + piece.size());
    while (out.size() < bytes) out += piece;
    return out;
}

std::string numbered_keys(std::size_t count) {
    std::string out = "{";
    for (std::size_t i = 0; i < count; ++i) out += "\"k" + std::to_string(i) + "\":0,";
    return out;
}

struct Case {
    const char* name;
    std::string text;
    std::function<bool(const std::string&)> read;  // true when the outcome is the expected one
    double mib_per_text_mib;                       // what the reading may add to the process's memory
};

TEST(ReadingCost, FollowsWhatTheTextHolds) {
    auto parallel_3 = [](const std::string& text) {
        auto got = read_app_settings(text);
        return got && got->parallel == 3 && got->presets.size() == 5;
    };
    auto options_parallel_3 = [](const std::string& text) {
        auto got = job_options_from_text(text);
        return got && got->parallel == 3;
    };
    AppSettings many;
    many.presets.assign(1500, Preset{"id", "名前", {}});
    const std::string written = write_app_settings(many);
    const std::string long_template = std::string(4 << 20, 'a');

    const Case cases[] = {
        {"a wide array under an unknown key", "{\"x\":[" + repeated("0,", 2 << 20) + "0],\"parallel\":3}",
         parallel_3, 0.25},
        {"options: a wide array under an unknown key",
         "{\"x\":[" + repeated("[{},0],", 2 << 20) + "0],\"parallel\":3}", options_parallel_3, 0.25},
        {"a million unknown keys", numbered_keys(1'000'000) + "\"parallel\":3}", parallel_3, 0.25},
        {"options: many unknown keys", numbered_keys(200'000) + "\"parallel\":3}", options_parallel_3, 0.25},
        {"a long template", "{\"current\":{\"naming\":{\"template\":\"" + long_template + "\"}}}",
         [&](const std::string& text) {
             auto got = read_app_settings(text);
             return got && got->current.naming.template_ == long_template;
         },
         2},
        {"options: a long template",
         "{\"settings\":{\"naming\":{\"template\":\"" + long_template + "\"}},\"parallel\":3}",
         [&](const std::string& text) {
             auto got = job_options_from_text(text);
             return got && got->settings.naming.template_ == long_template;
         },
         2},
        {"thousands of presets as written", written,
         [&](const std::string& text) {
             auto got = read_app_settings(text);
             return got && got->presets == many.presets;
         },
         2},
    };
    const double per_byte = plain_seconds_per_byte();
    for (const Case& c : cases) {
        const double text_mib = double(c.text.size()) / (1 << 20);
        const long peak = testing::child_peak_mib([&] { return c.read(c.text); });
        EXPECT_GE(peak, 0) << c.name << ": not the expected outcome";
        EXPECT_LE(double(peak), c.mib_per_text_mib * text_mib + 8)
            << c.name << ": MiB for " << text_mib << " MiB of text";
        const double spent = testing::least_thread_cpu([&] { (void)c.read(c.text); }, 1);
        // Reading the same number of bytes of a plain settings file.
        const double plain = per_byte * double(c.text.size());
        EXPECT_LT(spent, 4 * plain) << c.name << ": " << spent << " s against " << plain << " s";
    }
}

// Each preset of two bytes of text would be a whole record: only so many are
// read, however many follow.
TEST(ReadingCost, PresetsAreBounded) {
    auto presets = [](std::size_t n) { return "{\"presets\":[" + repeated("{},", 3 * n) + "{}]}"; };
    auto refused = [](const std::string& text) {
        auto got = read_app_settings(text);
        return !got && got.error() == "more than 100000 presets";
    };
    const std::string just_over = presets(101'000), far_over = presets(1'000'000);
    const long peak = testing::child_peak_mib([&] { return refused(far_over); });
    EXPECT_GE(peak, 0) << "not refused";
    EXPECT_LE(peak, 128) << "MiB";
    const double near = testing::least_thread_cpu([&] { EXPECT_TRUE(refused(just_over)); }, 1);
    const double far = testing::least_thread_cpu([&] { EXPECT_TRUE(refused(far_over)); }, 1);
    EXPECT_LT(far, 3 * near) << far << " s for a million presets, " << near << " s for 101,000";
}

}  // namespace
}  // namespace pixmill
