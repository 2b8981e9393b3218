#include "lib/app_state.h"

#include "lib/files.h"
#include "settings/settings_text.h"

#include <fstream>
#include <gtest/gtest.h>

#include "base/temp_folder_test_support.h"
#include <sstream>

namespace pixmill {
namespace {

namespace fs = std::filesystem;

class TempDir : public TempFolderTest {
protected:
    void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
    std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST(DataDir, Rules) {
    struct Case {
        const char* name;
        DataDirSources sources;
        fs::path want;
    } cases[] = {
        {"variable wins", {"/data/x", "/home/u/conf", "/home/u", std::nullopt, "/tmp"}, "/data/x"},
        {"blanks are a value", {"   ", std::nullopt, "/home/u", std::nullopt, "/tmp"}, "   "},
        {"relative kept", {"rel/dir", std::nullopt, "/home/u", std::nullopt, "/tmp"}, "rel/dir"},
        {"empty variable is unset", {"", std::nullopt, "/home/u", std::nullopt, "/tmp"}, "/home/u/.config/pixmill"},
        {"configuration folder", {std::nullopt, "/home/u/conf", "/home/u", std::nullopt, "/tmp"},
         "/home/u/conf/pixmill"},
        {"empty configuration folder", {std::nullopt, "", "/home/u", std::nullopt, "/tmp"}, "/home/u/.config/pixmill"},
        {"relative configuration folder ignored", {std::nullopt, "conf", "/home/u", std::nullopt, "/tmp"},
         "/home/u/.config/pixmill"},
        {"empty HOME uses the user database", {std::nullopt, std::nullopt, "", "/home/db", "/tmp"},
         "/home/db/.config/pixmill"},
        {"no home at all", {std::nullopt, std::nullopt, std::nullopt, "", "/var/tmp"}, "/var/tmp/Pixmill"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_data_dir(c.sources), c.want) << c.name;
}

std::string settings_with(const std::string& members) {
    return R"({"presets":[{"id":"a","name":"A","settings":{"output":{"format":"png"}}},)"
           R"({"id":"b","name":"B","settings":{"output":{"format":"webp","webpQuality":61}}}],)" +
           members + "}";
}

TEST_F(TempDir, LoadSettingsTable) {
    const std::string bom = "\xEF\xBB\xBF";
    struct Case {
        const char* name;
        std::string text;
        std::uint64_t parallel;
        std::optional<std::string> selected;
        OutputFormat current_format;
    } cases[] = {
        {"parallel 0 becomes 1", settings_with(R"("parallel":0)"), 1, std::nullopt, OutputFormat::Keep},
        {"parallel 40 becomes 16", settings_with(R"("parallel":40)"), 16, std::nullopt, OutputFormat::Keep},
        {"start-up preset applied", settings_with(R"("defaultPresetId":"b","selectedPresetId":"a","parallel":3)"), 3,
         "b", OutputFormat::Webp},
        {"letter case counts", settings_with(R"("defaultPresetId":"B","selectedPresetId":"a","parallel":3)"), 3, "a",
         OutputFormat::Keep},
        {"two byte-order marks", bom + bom + settings_with(R"("parallel":5,"defaultPresetId":"a")"), 5, "a",
         OutputFormat::Png},
    };
    for (const auto& c : cases) {
        const fs::path path = dir / "settings.json";
        write(path, c.text);
        AppSettings s = load_settings(path);
        EXPECT_EQ(s.parallel, c.parallel) << c.name;
        EXPECT_EQ(s.selectedPresetId, c.selected) << c.name;
        EXPECT_EQ(s.current.output.format, c.current_format) << c.name;
        // Loading never rewrites the file.
        EXPECT_EQ(read(path), c.text) << c.name;
    }
    const fs::path path = dir / "settings.json";
    write(path, settings_with(R"("defaultPresetId":"b")"));
    EXPECT_EQ(load_settings(path).current.output.webpQuality, 61u);
}

TEST_F(TempDir, MissingFileGivesDefaultsAndWritesNothing) {
    AppSettings s = load_settings(dir / "settings.json");
    EXPECT_EQ(s.presets, builtin_presets());
    EXPECT_GE(s.parallel, 1u);
    EXPECT_LE(s.parallel, 4u);
    EXPECT_TRUE(names().empty());
}

TEST_F(TempDir, UnusableFileIsKeptAsideNotLost) {
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"broken JSON", "{\"presets\": ["},
        {"wrong type", R"({"parallel":"4"})"},
        {"not UTF-8", std::string("{\"presets\":[{\"name\":\"\x83\x76\"}]}")},
    };
    std::vector<std::string> expected_names{"settings.json"};
    int n = 0;
    for (const auto& c : cases) {
        const fs::path path = dir / "settings.json";
        write(path, c.text);
        AppSettings s = load_settings(path);
        EXPECT_EQ(s.presets, builtin_presets()) << c.name;
        EXPECT_FALSE(fs::exists(path)) << c.name;
        const std::string aside = ++n == 1 ? "settings.json.invalid" : "settings.json.invalid-" + std::to_string(n);
        EXPECT_EQ(read(dir / aside), c.text) << c.name;
    }
    EXPECT_EQ(names(), (std::vector<std::string>{"settings.json.invalid", "settings.json.invalid-2",
                                                 "settings.json.invalid-3"}));
}

TEST_F(TempDir, PersistWritesFileThenMemory) {
    AppState state;
    state.data_dir = dir / "a" / "b";
    state.settings_path = state.data_dir / "settings.json";
    state.settings = default_app_settings();

    AppSettings next = default_app_settings();
    next.parallel = 0;
    next.defaultPresetId = "nothing";
    ASSERT_TRUE(persist_settings(state, next));
    EXPECT_EQ(read(state.settings_path), write_app_settings(next));
    EXPECT_EQ(state.settings_copy(), next);
    const std::string first = read(state.settings_path);
    ASSERT_TRUE(persist_settings(state, next));
    EXPECT_EQ(read(state.settings_path), first);

    // The folder removed while running comes back.
    fs::remove_all(dir / "a");
    ASSERT_TRUE(persist_settings(state, next));
    EXPECT_EQ(read(state.settings_path), first);

    // No temporary file stays behind.
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(state.data_dir)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"settings.json"});
}

TEST_F(TempDir, PersistFailureKeepsHeldSettings) {
    AppState state;
    state.data_dir = dir;
    state.settings_path = dir / "settings.json";
    fs::create_directory(state.settings_path);
    state.settings = default_app_settings();
    AppSettings next = default_app_settings();
    next.parallel = 9;
    auto saved = persist_settings(state, next);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Is a directory (os error 21)");
    EXPECT_EQ(state.settings_copy().parallel, default_app_settings().parallel);
    EXPECT_TRUE(fs::is_directory(state.settings_path));
    EXPECT_EQ(names(), std::vector<std::string>{"settings.json"});
}

TEST_F(TempDir, ReadTextFileErrors) {
    write(dir / "sjis.json", "\x83\x76\x83\x8A");
    EXPECT_EQ(read_text_file(dir / "sjis.json").error(), "stream did not contain valid UTF-8");
    EXPECT_EQ(read_text_file(dir / "none.json").error(), "No such file or directory (os error 2)");
    write(dir / "ok.json", "{}");
    EXPECT_EQ(*read_text_file(dir / "ok.json"), "{}");
}

}  // namespace
}  // namespace pixmill
