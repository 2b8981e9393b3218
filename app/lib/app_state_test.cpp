/*
 * Tests the data-folder rules, instance keys, and the loading and saving of settings, together
 * with the shared file writing both rely on. Each test works in its own temporary folder. The
 * tables cover how start-up reads a good, unusable, unreadable, endless or oversized file. The
 * save tests check that a save keeps links, file modes and the process's file-creation mask,
 * leaves no temporary file and replaces the settings in memory only after the file is written.
 */
#include "app/lib/app_state.h"

#include "app/lib/files.h"
#include "app/lib/window_layout.h"
#include "core/src/settings/settings_text.h"
#include "core/src/testing/temp_folder_test_support.h"
#include "core/src/testing/unprivileged_test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

namespace pixmill {
namespace {

namespace fs = std::filesystem;

// Fixture over the temporary folder |dir|: writes and reads whole files and lists the names
// directly in |dir|.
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
        // Sorted because directory_iterator gives no fixed order.
        std::sort(out.begin(), out.end());
        return out;
    }
};

// Each case's sources are, in order, PIXMILL_DATA_DIR, XDG_CONFIG_HOME, HOME, the user database's
// home and the temporary folder.
TEST(DataDir, Rules) {
    struct Case {
        const char* name;
        DataDirSources sources;
        fs::path want;
    } cases[] = {
        {"variable wins", {"/data/x", "/home/u/conf", "/home/u", std::nullopt, "/tmp"}, "/data/x"},
        {"blanks are a value", {"   ", std::nullopt, "/home/u", std::nullopt, "/tmp"}, "   "},
        {"relative kept", {"rel/dir", std::nullopt, "/home/u", std::nullopt, "/tmp"}, "rel/dir"},
        {"empty variable is unset",
         {"", std::nullopt, "/home/u", std::nullopt, "/tmp"},
         "/home/u/.config/pixmill"},
        {"configuration folder",
         {std::nullopt, "/home/u/conf", "/home/u", std::nullopt, "/tmp"},
         "/home/u/conf/pixmill"},
        {"empty configuration folder",
         {std::nullopt, "", "/home/u", std::nullopt, "/tmp"},
         "/home/u/.config/pixmill"},
        {"relative configuration folder ignored",
         {std::nullopt, "conf", "/home/u", std::nullopt, "/tmp"},
         "/home/u/.config/pixmill"},
        {"empty HOME uses the user database",
         {std::nullopt, std::nullopt, "", "/home/db", "/tmp"},
         "/home/db/.config/pixmill"},
        {"no home at all", {std::nullopt, std::nullopt, std::nullopt, "", "/var/tmp"}, "/var/tmp/Pixmill"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_data_dir(c.sources), c.want) << c.name;
}

// Two presets, "a" with PNG and "b" with WebP at quality 61, then |members|, which must not be
// empty, since the comma after the preset array needs a member to follow it.
std::string settings_with(const std::string& members) {
    return R"({"presets":[{"id":"a","name":"A","settings":{"output":{"format":"png"}}},)"
           R"({"id":"b","name":"B","settings":{"output":{"format":"webp","webpQuality":61}}}],)" +
           members + "}";
}

// One data folder is one program however it is named: through a link, with
// "..", relative, or before it exists.
TEST_F(TempDir, InstanceKeyOfADataFolder) {
    fs::create_directories(dir / "data");
    fs::create_symlink(dir / "data", dir / "link");
    const std::string key = instance_key(dir / "data");
    EXPECT_EQ(instance_key(dir / "link"), key);
    // ".." and a trailing empty component (a trailing slash) spell the same folder and give the
    // same key.
    EXPECT_EQ(instance_key(dir / "data" / ".." / "link" / ""), key);
    const fs::path was = fs::current_path();
    // The relative case needs the working folder at |dir|; the old one is restored right after.
    fs::current_path(dir);
    EXPECT_EQ(instance_key("link"), key);
    fs::current_path(was);
    EXPECT_NE(instance_key(dir / "other"), key);
    // Below a link, a path not yet made keeps the resolved part that exists and appends the rest,
    // here ".../data/new".
    EXPECT_EQ(instance_key(dir / "link" / "new"), (fs::canonical(dir) / "data" / "new").string());
}

// Clamping sends 0 to 1 and 40 to 16. Start-up preset "b" overrides the stored selection "a" and
// brings WebP 61. "B" matches no id, so "a" and the defaults (Keep, 80) stay. Two byte-order marks
// before the text are still read, and preset "a" brings PNG.
TEST_F(TempDir, LoadSettingsTable) {
    const std::string bom = "\xEF\xBB\xBF";
    struct Case {
        const char* name;
        std::string text;
        std::uint64_t parallel;
        std::optional<std::string> selected;
        OutputFormat current_format;
        unsigned webp_quality;
    } cases[] = {
        {"parallel 0 becomes 1", settings_with(R"("parallel":0)"), 1, std::nullopt, OutputFormat::Keep, 80},
        {"parallel 40 becomes 16", settings_with(R"("parallel":40)"), 16, std::nullopt, OutputFormat::Keep,
         80},
        {"start-up preset applied",
         settings_with(R"("defaultPresetId":"b","selectedPresetId":"a","parallel":3)"), 3, "b",
         OutputFormat::Webp, 61},
        {"letter case counts", settings_with(R"("defaultPresetId":"B","selectedPresetId":"a","parallel":3)"),
         3, "a", OutputFormat::Keep, 80},
        {"two byte-order marks", bom + bom + settings_with(R"("parallel":5,"defaultPresetId":"a")"), 5, "a",
         OutputFormat::Png, 80},
    };
    for (const auto& c : cases) {
        const fs::path path = dir / "settings.json";
        write(path, c.text);
        // Each case writes the file again, so no case depends on what the one before left.
        AppSettings s = load_settings(path).settings;
        EXPECT_EQ(s.parallel, c.parallel) << c.name;
        EXPECT_EQ(s.selectedPresetId, c.selected) << c.name;
        EXPECT_EQ(s.current.output.format, c.current_format) << c.name;
        EXPECT_EQ(s.current.output.webpQuality, c.webp_quality) << c.name;
        // Loading never rewrites the file.
        EXPECT_EQ(read(path), c.text) << c.name;
    }
}

TEST_F(TempDir, MissingFileGivesDefaultsAndWritesNothing) {
    LoadedSettings loaded = load_settings(dir / "settings.json");
    EXPECT_FALSE(loaded.read_error);
    EXPECT_FALSE(loaded.kept_as);
    const AppSettings& s = loaded.settings;
    EXPECT_EQ(s.presets, builtin_presets());
    // The default parallel lies in 1..4, whatever the machine.
    EXPECT_GE(s.parallel, 1u);
    EXPECT_LE(s.parallel, 4u);
    // Loading a missing file creates nothing, not even the folder's first file.
    EXPECT_TRUE(names().empty());
}

// The first three cases share |dir|, so each one's aside name is the next free one: ".invalid",
// then "-2", then "-3".
TEST_F(TempDir, UnusableFileIsKeptAsideNotLost) {
    struct Case {
        const char* name;
        std::string text;
        bool linked;        // settings.json links to dotfiles/pixmill.json, in a folder of its own
        const char* aside;  // where the text is kept, below the temporary folder
    } cases[] = {
        {"broken JSON", "{\"presets\": [", false, "settings.json.invalid"},
        {"wrong type", R"({"parallel":"4"})", false, "settings.json.invalid-2"},
        {"not UTF-8", std::string("{\"presets\":[{\"name\":\"\x83\x76\"}]}"), false,
         "settings.json.invalid-3"},
        {"linked: beside its target", "{broken", true, "linked/dotfiles/pixmill.json.invalid"},
    };
    // The linked case uses a folder of its own, so its aside name does not take part in the
    // numbering of the others.
    for (const auto& c : cases) {
        const fs::path folder = c.linked ? dir / "linked" : dir;
        const fs::path path = folder / "settings.json";
        if (c.linked) {
            fs::create_directories(folder / "dotfiles");
            write(folder / "dotfiles" / "pixmill.json", c.text);
            fs::create_symlink("dotfiles/pixmill.json", path);
        } else {
            write(path, c.text);
        }
        LoadedSettings loaded = load_settings(path);
        EXPECT_EQ(loaded.settings.presets, builtin_presets()) << c.name;
        EXPECT_FALSE(loaded.read_error) << c.name;
        // kept_as names the moved file; for a link it lies beside the link's target, not beside
        // the link.
        EXPECT_EQ(loaded.kept_as, dir / c.aside) << c.name;
        EXPECT_FALSE(fs::exists(path)) << c.name;
        // The link itself stays, now dangling, which is why the file no longer exists through it.
        EXPECT_EQ(fs::is_symlink(path), c.linked) << c.name;
        EXPECT_EQ(read(dir / c.aside), c.text) << c.name;
    }
    // No "settings.json" is left in |dir|: every unusable one was moved, none copied.
    EXPECT_EQ(names(), (std::vector<std::string>{"linked", "settings.json.invalid", "settings.json.invalid-2",
                                                 "settings.json.invalid-3"}));
}

TEST_F(TempDir, PersistWritesFileThenMemory) {
    AppState state;
    state.data_dir = dir / "a" / "b";
    state.settings_path = state.data_dir / "settings.json";
    state.settings = default_app_settings();

    AppSettings next = default_app_settings();
    // parallel 0 and an unknown start-up id are written as given; they are only corrected when
    // loaded.
    next.parallel = 0;
    next.defaultPresetId = "nothing";
    ASSERT_TRUE(persist_settings(state, next));
    EXPECT_EQ(read(state.settings_path), write_app_settings(next));
    EXPECT_EQ(state.settings_copy(), next);
    const std::string first = read(state.settings_path);
    // Saving the same settings again writes the same bytes.
    ASSERT_TRUE(persist_settings(state, next));
    EXPECT_EQ(read(state.settings_path), first);

    // The folder removed while running comes back.
    fs::remove_all(dir / "a");
    ASSERT_TRUE(persist_settings(state, next));
    EXPECT_EQ(read(state.settings_path), first);

    // No temporary file stays behind.
    std::vector<std::string> left;
    // Only the settings file is left, showing that the temporary file was renamed into place.
    for (auto& e : fs::directory_iterator(state.data_dir)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"settings.json"});
}

TEST_F(TempDir, PersistFailureKeepsHeldSettings) {
    AppState state;
    state.data_dir = dir;
    state.settings_path = dir / "settings.json";
    // A folder in the file's place makes the replace fail with the system's text.
    fs::create_directory(state.settings_path);
    state.settings = default_app_settings();
    AppSettings next = default_app_settings();
    next.parallel = 9;
    auto saved = persist_settings(state, next);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Is a directory (os error 21)");
    // On failure the settings held in memory stay as they were.
    EXPECT_EQ(state.settings_copy().parallel, default_app_settings().parallel);
    EXPECT_TRUE(fs::is_directory(state.settings_path));
    // Nothing else is left beside it, not even a temporary file.
    EXPECT_EQ(names(), std::vector<std::string>{"settings.json"});
}

// lstat reports a link's own mode, not its target's, so callers pass the file the link leads to;
// the mask 07777 keeps permission and special bits.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

void place_in(AppState& state, const fs::path& data_dir) {
    state.data_dir = data_dir;
    state.settings_path = data_dir / "settings.json";
    state.settings = default_app_settings();
}

// Every file the program keeps in its data folder is written the same way: a
// link stays a link to the replaced file, and the file keeps its mode.
TEST_F(TempDir, SavesKeepModesAndLinks) {
    // The two files the data folder holds, each with its own save and a check of the written text.
    struct Writer {
        const char* file;
        std::function<bool(const fs::path& data_dir)> save;  // true when it reports success
        std::function<bool(const std::string& text)> written;
    };
    AppSettings next = default_app_settings();
    next.parallel = 7;
    WindowLayout layout{1, 2, 1000, 800, false};
    const Writer writers[] = {
        {"settings.json",
         [&](const fs::path& d) {
             AppState state;
             place_in(state, d);
             return persist_settings(state, next).has_value();
         },
         [&](const std::string& text) { return text == write_app_settings(next); }},
        {"window.json",
         [&](const fs::path& d) {
             // store_window_layout returns nothing, so this save always counts as reported
             // success.
             store_window_layout(d, layout);
             return true;
         },
         [&](const std::string& text) { return text == write_window_layout(layout); }},
    };
    struct Case {
        const char* name;
        // Makes the file (or not) below |d|; gives the file that must hold the text.
        std::function<fs::path(const fs::path& d, const std::string& name)> make;
        std::optional<mode_t> mode;  // none: 0666 less the file-creation mask
    };
    const Case cases[] = {
        {"private file stays private",
         [&](const fs::path& d, const std::string& name) {
             write(d / name, "old");
             ::chmod((d / name).c_str(), 0600);
             return d / name;
         },
         0600},
        {"group-readable file keeps its mode",
         [&](const fs::path& d, const std::string& name) {
             write(d / name, "old");
             ::chmod((d / name).c_str(), 0640);
             return d / name;
         },
         0640},
        {"new file", [](const fs::path& d, const std::string& name) { return d / name; }, std::nullopt},
        {"relative link into another folder",
         [&](const fs::path& d, const std::string& name) {
             fs::create_directories(d / "dotfiles");
             write(d / "dotfiles" / name, "old");
             ::chmod((d / "dotfiles" / name).c_str(), 0600);
             fs::create_symlink("dotfiles/" + name, d / name);
             return d / "dotfiles" / name;
         },
         0600},
        {"absolute link to a relative link",
         [&](const fs::path& d, const std::string& name) {
             // The absolute link d/name leads to d/a/name, whose relative text "b/name" resolves
             // from d/a to d/a/b/name, the file that must receive the text.
             fs::create_directories(d / "a" / "b");
             write(d / "a" / "b" / name, "old");
             ::chmod((d / "a" / "b" / name).c_str(), 0604);
             fs::create_symlink("b/" + name, d / "a" / name);
             fs::create_symlink(d / "a" / name, d / name);
             return d / "a" / "b" / name;
         },
         0604},
        {"dangling link",
         [&](const fs::path& d, const std::string& name) {
             // The link's target does not exist, so the save creates it in "dotfiles", with the
             // mode a new file gets.
             fs::create_directories(d / "dotfiles");
             fs::create_symlink("dotfiles/" + name, d / name);
             return d / "dotfiles" / name;
         },
         std::nullopt},
    };
    int n = 0;
    for (const Writer& w : writers) {
        for (const Case& c : cases) {
            const std::string label = std::string(w.file) + ": " + c.name;
            // Each writer and case pair gets its own numbered folder: 2 writers times 6 cases
            // gives 1 to 12.
            const fs::path d = dir / std::to_string(++n);
            fs::create_directories(d);
            const fs::path target = c.make(d, w.file);
            const bool was_link = fs::is_symlink(d / w.file);
            // The link's own text must come back unchanged, not merely lead to the same file.
            const std::string link_text = was_link ? fs::read_symlink(d / w.file).string() : "";
            ASSERT_TRUE(w.save(d)) << label;
            EXPECT_TRUE(w.written(read(target))) << label;
            // New files get 0666 less the mask; existing files keep the mode they had.
            EXPECT_EQ(mode_of(target), c.mode.value_or(0666 & ~process_umask())) << label;
            EXPECT_EQ(fs::is_symlink(d / w.file), was_link) << label;
            if (was_link) {
                EXPECT_EQ(fs::read_symlink(d / w.file).string(), link_text) << label;
            }
            // No temporary file stays behind anywhere.
            for (auto& e : fs::recursive_directory_iterator(d))
                EXPECT_NE(e.path().filename().string().front(), '.') << label << ": " << e.path();
        }
    }
}

// Saves run on the main thread while conversions create files and folders on
// others: nothing may change the process's file-creation mask meanwhile.
TEST_F(TempDir, SavesLeaveTheFileCreationMaskAlone) {
    // Read once, so that every expected mode below is computed from the mask in force at the
    // start.
    const mode_t mask = process_umask();
    // With a mask of 0, a mode set while the mask was briefly changed would look no different.
    if (mask == 0) GTEST_SKIP() << "a file-creation mask of 0 cannot show a change";
    // Many saves are needed to meet a brief change of the mask; in memory,
    // flushing them to disk costs nothing.
    fs::path base = dir;
    // Uses a folder in /dev/shm when one can be made, and |dir| otherwise.
    char shm[] = "/dev/shm/pixmill-test-XXXXXX";
    if (::mkdtemp(shm)) base = shm;
    // Removes the /dev/shm folder when the test ends; with |dir| an empty path is given and
    // nothing more is removed.
    struct Remove {
        fs::path p;
        ~Remove() {
            std::error_code ec;
            fs::remove_all(p, ec);
        }
    } remove{base != dir ? base : fs::path()};
    AppState state;
    place_in(state, base / "data");
    ::mkdir((base / "out").c_str(), 0777);
    std::atomic<bool> saving{true};
    std::vector<std::thread> job;
    // Three threads make folders (0777) and files (0666) while the main thread saves; a save that
    // changed the mask even briefly would leave a wrong mode on one of them.
    for (int t = 0; t < 3; ++t) {
        job.emplace_back([&, t] {
            // Each thread makes at least 50 folders, even if the saves end first, and at most
            // 10000.
            for (int i = 0; i < 10000 && (saving.load() || i < 50); ++i) {
                const fs::path folder = base / "out" / (std::to_string(t) + "-" + std::to_string(i));
                ::mkdir(folder.c_str(), 0777);
                // O_EXCL makes each open create the file itself, so its mode comes from the mask
                // in force at that moment.
                int fd = ::open((folder / "x.png").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
                if (fd >= 0) ::close(fd);
            }
        });
    }
    for (int i = 0; i < 1000; ++i) {
        AppSettings next = default_app_settings();
        // Each save's settings differ, so every save writes new bytes.
        next.parallel = static_cast<std::uint64_t>(i);
        ASSERT_TRUE(persist_settings(state, next));
    }
    saving = false;
    for (auto& t : job) t.join();
    int files = 0, wrong = 0;
    for (auto& e : fs::recursive_directory_iterator(base / "out")) {
        const bool folder = e.is_directory();
        files += !folder;
        // Every wrong mode is counted, but only the first three are reported.
        if (mode_of(e.path()) != ((folder ? 0777 : 0666) & ~mask) && ++wrong <= 3)
            ADD_FAILURE() << e.path() << " has mode " << std::oct << mode_of(e.path());
    }
    EXPECT_EQ(wrong, 0);
    // 3 threads times at least 50 files each gives 150.
    EXPECT_GE(files, 150);
    // The saved file too gets the mode a new file gets.
    EXPECT_EQ(mode_of(state.settings_path), 0666 & ~mask);
    // The mask itself is what it was.
    const mode_t now = ::umask(mask);
    EXPECT_EQ(now, mask);
}

// A file that exists but cannot be read is no unusable file: it stays, and no
// save of this run replaces what nobody has seen.
TEST_F(TempDir, UnreadableFileStaysAndSavesFail) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& path)> make;
        std::string error;
        bool unprivileged;  // the superuser reads every file
    };
    // Each case leaves a different kind of unreadable thing at "settings.json"; each must give its
    // own system text.
    const Case cases[] = {
        // Reading a process's memory at address 0 fails with a device error.
        {"device error", [](const fs::path& p) { fs::create_symlink("/proc/self/mem", p); },
         "Input/output error (os error 5)", false},
        {"a folder of that name", [](const fs::path& p) { fs::create_directory(p); },
         "Is a directory (os error 21)", false},
        {"permission refused",
         [this](const fs::path& p) {
             write(p, R"({"parallel":3})");
             ::chmod(p.c_str(), 0);
         },
         "Permission denied (os error 13)", true},
    };
    int n = 0;
    for (const Case& c : cases) {
        const fs::path d = dir / std::to_string(++n);
        fs::create_directories(d);
        // Loads, checks that nothing moved, then checks that a save of this run is refused with
        // the same text.
        auto check = [&] {
            const fs::path path = d / "settings.json";
            c.make(path);
            LoadedSettings loaded = load_settings(path);
            EXPECT_EQ(loaded.settings, default_app_settings()) << c.name;
            ASSERT_TRUE(loaded.read_error) << c.name;
            EXPECT_EQ(*loaded.read_error, c.error) << c.name;
            EXPECT_FALSE(loaded.kept_as) << c.name;
            std::vector<std::string> left;
            for (auto& e : fs::directory_iterator(d)) left.push_back(e.path().filename().string());
            EXPECT_EQ(left, std::vector<std::string>{"settings.json"}) << c.name;

            AppState state;
            place_in(state, d);
            // Carries the load's error into the state, as start-up does.
            state.settings_read_error = loaded.read_error;
            AppSettings next = default_app_settings();
            next.parallel = 9;
            auto saved = persist_settings(state, next);
            ASSERT_FALSE(saved) << c.name;
            // The save fails with the load's text and writes nothing, not even a temporary file.
            EXPECT_EQ(saved.error(), c.error) << c.name;
            EXPECT_EQ(state.settings_copy(), default_app_settings()) << c.name;
            left.clear();
            for (auto& e : fs::directory_iterator(d)) left.push_back(e.path().filename().string());
            EXPECT_EQ(left, std::vector<std::string>{"settings.json"}) << c.name;
        };
        // The permission case runs through as_unprivileged, since a superuser would read the file
        // anyway.
        if (c.unprivileged)
            pixmill::testing::as_unprivileged({dir}, check);
        else
            check();
    }
    // The device-error link in folder 1 is still a link: nothing replaced it.
    EXPECT_TRUE(fs::is_symlink(dir / "1" / "settings.json"));
}

// A FIFO, a device or a huge file in a user file's place answers at once,
// bounded, with the system's text; what was there stays and no save replaces
// it. The reads run beside the test so that a read that blocks fails it.
TEST_F(TempDir, EndlessOrHugeFilesAreRefusedAtOnce) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& path)> make;
        int error;  // 0: read
    };
    // A FIFO and a link to /dev/zero must be refused with EINVAL rather than block or read
    // forever; one byte past the bound gives EFBIG.
    const Case cases[] = {
        {"a FIFO without writer", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, EINVAL},
        {"a link to an endless device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
         EINVAL},
        {"one byte past the bound",
         [](const fs::path& p) {
             std::ofstream(p, std::ios::binary).put(' ');
             // Sparse: the size needs no disk space.
             fs::resize_file(p, kMaxJsonFileBytes + 1);  // sparse
         },
         EFBIG},
        {"at the bound",
         [](const fs::path& p) {
             std::ofstream(p, std::ios::binary) << "{}";
             fs::resize_file(p, kMaxJsonFileBytes);
         },
         0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path d = dir / std::to_string(++n);
        fs::create_directories(d);
        const fs::path path = d / "settings.json";
        c.make(path);
        // Runs both reads on another thread, so a read that blocks fails the test after the wait
        // instead of hanging it.
        auto reads = std::async(std::launch::async, [&] {
            auto bytes = read_file_bytes(path);
            return std::make_pair(std::move(bytes), load_settings(path));
        });
        if (reads.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "the read blocked";
            // A writer that opens and closes lets a blocked read end.
            do {
                // Opening a FIFO for writing without blocking succeeds only while a reader has it
                // open; opening and closing it gives the blocked read an end of file.
                const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) ::close(fd);
            } while (reads.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready);
        }
        auto [bytes, loaded] = reads.get();
        // A file of exactly kMaxJsonFileBytes is read whole; what loading makes of it is not
        // checked.
        if (c.error == 0) {
            ASSERT_TRUE(bytes);
            EXPECT_EQ(bytes->size(), kMaxJsonFileBytes);
            continue;
        }
        ASSERT_FALSE(bytes);
        EXPECT_EQ(bytes.error(), c.error);
        ASSERT_TRUE(loaded.read_error);
        EXPECT_EQ(*loaded.read_error, os_error_text(c.error));
        EXPECT_FALSE(loaded.kept_as);
        // read_text_file fails with the same system text as the byte read.
        EXPECT_EQ(read_text_file(path).error(), os_error_text(c.error));
    }
    // The FIFO is still a FIFO: the refused load left it where it was.
    EXPECT_EQ(fs::status(dir / "1" / "settings.json").type(), fs::file_type::fifo);

    // Nothing is written that could not be read back.
    const fs::path file = dir / "presets.json";
    write(file, "{}");
    // A text one byte past the bound is refused with EFBIG before anything is written, so the old
    // text stays; a text at the bound is written whole.
    EXPECT_EQ(replace_file(file, std::string(kMaxJsonFileBytes + 1, ' ')).error(), os_error_text(EFBIG));
    EXPECT_EQ(read(file), "{}");
    ASSERT_TRUE(replace_file(file, std::string(kMaxJsonFileBytes, ' ')));
    EXPECT_EQ(fs::file_size(file), kMaxJsonFileBytes);
}

TEST_F(TempDir, ReadTextFileErrors) {
    write(dir / "sjis.json", "\x83\x76\x83\x8A");
    // Bytes that are not UTF-8 are refused with the decoder's text, not with a system error.
    EXPECT_EQ(read_text_file(dir / "sjis.json").error(), "stream did not contain valid UTF-8");
    EXPECT_EQ(read_text_file(dir / "none.json").error(), "No such file or directory (os error 2)");
    write(dir / "ok.json", "{}");
    EXPECT_EQ(*read_text_file(dir / "ok.json"), "{}");
}

}  // namespace
}  // namespace pixmill
