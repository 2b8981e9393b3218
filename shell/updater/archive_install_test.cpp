/*
 * Tests install_archive and check_app_folder against archives built from JSON entry lists by
 * testing::make_tar. Every case starts from a fresh Fixture whose apps/pixmill folder holds
 * old.txt and a marker for kApp. Passing cases check that the archive's top folder replaced those
 * contents under the old name. Failing cases check the start of the error text, that apps/pixmill
 * still lists exactly its two original files, and that nothing was written outside it.
 */
#include "shell/updater/archive_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <optional>

#include "core/src/testing/unprivileged_test_support.h"
#include "shell/updater/testing/test_support.h"

namespace pixmill {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_text;
using testing::write_text;

// Describes a regular file entry. The mode is octal text, so "755" makes an executable file and
// the default "644" does not.
json file(const std::string& name, const std::string& data = "x", const char* mode = "644") {
    return {{"name", name}, {"type", "file"}, {"data", data}, {"mode", mode}};
}
// Describes an entry of any other type. For a symlink, link is read relative to the entry's
// folder; for a hardlink, it is a full archive path, as the cases below use them.
json entry(const std::string& name, const char* type, const std::string& link = "") {
    return {{"name", name}, {"type", type}, {"link", link}};
}
// Folder entry with an explicit mode, for the cases whose folders their owner cannot enter or
// write.
json dir_entry(const std::string& name, const char* mode) {
    return {{"name", name}, {"type", "dir"}, {"mode", mode}};
}

// Sorted, so comparing with fixed vectors such as untouched does not depend on the order in which
// the file system lists entries.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

const AppIdentity kApp{"Pixmill", "linux-x86_64"};

// The marker file inside the archive's folder |top|.
json marker(const std::string& top, const AppIdentity& identity = kApp) {
    return file(top + "/" + std::string(kAppFolderMarker), app_folder_marker_text(identity));
}

// Members initialise in declaration order, so tmp exists before apps and installed are derived
// from its path.
struct Fixture {
    testing::TempDir tmp;
    fs::path apps = tmp.path() / "apps";
    fs::path installed = apps / "pixmill";
    Fixture() {
        write_text(installed / "old.txt", "old");
        write_text(installed / std::string(kAppFolderMarker), app_folder_marker_text(kApp));
    }
    // Kept in sorted order ("old.txt" before "pixmill-app.json") so it can be compared with
    // names_in directly.
    std::vector<std::string> untouched = {"old.txt", std::string(kAppFolderMarker)};

    // The archive is written in tmp beside apps rather than inside it, so it never appears in
    // names_in(apps).
    Bytes archive(const json& entries, bool gzip = true) {
        fs::path out = tmp.path() / "update.tar.gz";
        testing::make_tar(out, entries, gzip);
        return testing::read_bytes(out);
    }
};

// Both layouts must give the same result. The first has explicit folder entries and an inner
// "self" link to ".". The second has only "./"-prefixed files and a link "./share/../share" that
// leaves share and comes back. The top folder's own name (pixmill-0.2.0 or new) is dropped in
// favour of pixmill.
TEST(InstallArchive, ReplacesTheFolderWithTheArchivesTopFolder) {
    struct Case {
        const char* name;
        json entries;
    } cases[] = {
        {"with folder entries",
         json::array({entry("pixmill-0.2.0", "dir"), entry("pixmill-0.2.0/bin", "dir"),
                      file("pixmill-0.2.0/bin/pixmill", "#!/bin/sh\n", "755"),
                      file("pixmill-0.2.0/share/a.txt", "A"),
                      entry("pixmill-0.2.0/current", "symlink", "share"),
                      entry("pixmill-0.2.0/share/b.txt", "hardlink", "pixmill-0.2.0/share/a.txt"),
                      entry("pixmill-0.2.0/self", "symlink", "."), marker("pixmill-0.2.0")})},
        {"files only, names starting with ./",
         json::array({file("./new/bin/pixmill", "#!/bin/sh\n", "755"), file("./new/share/a.txt", "A"),
                      entry("./new/current", "symlink", "./share/../share"),
                      entry("./new/share/b.txt", "hardlink", "./new/share/a.txt"), marker("./new")})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto r = install_archive(f.archive(c.entries), f.installed, kApp);
        ASSERT_TRUE(r) << r.error().text;
        // Only pixmill may remain in apps: the staging folder and the replaced old contents must
        // both be gone.
        EXPECT_EQ(names_in(f.apps), std::vector<std::string>{"pixmill"});
        EXPECT_FALSE(fs::exists(f.installed / "old.txt"));
        EXPECT_EQ(read_text(f.installed / "current" / "a.txt"), "A");
        EXPECT_EQ(read_text(f.installed / "share" / "b.txt"), "A");
        EXPECT_EQ(read_text(f.installed / std::string(kAppFolderMarker)), app_folder_marker_text(kApp));
        // The "755" mode from the archive must survive unpacking as an owner execute bit.
        EXPECT_TRUE((fs::status(f.installed / "bin" / "pixmill").permissions() & fs::perms::owner_exec) !=
                    fs::perms::none);
    }
}

TEST(InstallArchive, RefusesUnsafeOrBrokenArchivesAndReplacesNothing) {
    // This second fixture only supplies a real absolute path outside f's temporary folder. The
    // absolute-path case aims at it, and every case checks that it was never created.
    Fixture outside_probe;
    std::string escaped = (outside_probe.tmp.path() / "escaped").string();
    const char* unsafe = "The update archive holds an unsafe entry";
    struct Case {
        const char* name;
        // In "links that leave only together", t read as text (d/e/s/../../..) ends at pixmill.
        // Following s, which resolves to pixmill, turns it into pixmill/../../.., above the
        // archive root. In "hard link that moves a link elsewhere", s's target ../x stays inside
        // when read from a/b but points out of pixmill once the same link sits at pixmill/t.
        json entries;
        const char* error;
        // False builds a plain tar, used only by the "not compressed" case.
        bool gzip = true;
    } cases[] = {
        {"dot-dot inside a path", json::array({file("pixmill/a"), file("pixmill/../../escaped")}), unsafe},
        {"dot-dot first", json::array({file("../escaped")}), unsafe},
        {"absolute path", json::array({file("pixmill/a"), file(escaped)}), unsafe},
        {"symbolic link to an absolute path", json::array({entry("pixmill/etc", "symlink", "/etc")}), unsafe},
        {"symbolic link up and out", json::array({entry("pixmill/up", "symlink", "../../escaped")}), unsafe},
        {"symbolic link to the staging folder", json::array({entry("pixmill/up", "symlink", "..")}), unsafe},
        {"links that leave only together",
         json::array(
             {entry("pixmill/d/e/s", "symlink", "../.."), entry("pixmill/d/e/t", "symlink", "s/../../..")}),
         unsafe},
        {"hard link that moves a link elsewhere",
         json::array(
             {entry("pixmill/a/b/s", "symlink", "../x"), entry("pixmill/t", "hardlink", "pixmill/a/b/s")}),
         unsafe},
        {"hard link to an absolute path", json::array({entry("pixmill/passwd", "hardlink", "/etc/passwd")}),
         unsafe},
        {"hard link up and out", json::array({entry("pixmill/x", "hardlink", "pixmill/../../escaped")}),
         unsafe},
        {"hard link to another top folder",
         json::array({file("other/a"), entry("pixmill/x", "hardlink", "other/a")}), unsafe},
        {"device file", json::array({file("pixmill/a"), entry("pixmill/null", "chardev")}), unsafe},
        {"fifo", json::array({entry("pixmill/fifo", "fifo")}), unsafe},
        {"file at the top", json::array({file("README"), file("pixmill/a")}), unsafe},
        {"two top folders", json::array({file("a/x"), file("b/y")}), unsafe},
        {"not compressed", json::array({file("pixmill/a")}),
         "The update is not a gzip-compressed tar archive", false},
        {"no entries", json::array(), "The update archive is empty"},
        {"top folder closed to its owner", json::array({dir_entry("pixmill", "000"), file("pixmill/a")}),
         unsafe},
        {"top folder its owner cannot write", json::array({dir_entry("pixmill", "555"), file("pixmill/a")}),
         unsafe},
        {"inner folder closed to its owner",
         json::array({dir_entry("pixmill", "755"), dir_entry("pixmill/lib", "077"), file("pixmill/lib/a")}),
         unsafe},
        {"no marker", json::array({file("pixmill/pixmill", "#!/bin/sh\n", "755")}),
         "The update archive's folder is not a Pixmill application folder for linux-x86_64"},
        {"marker of another target",
         json::array({file("pixmill/pixmill", "#!/bin/sh\n", "755"),
                      marker("pixmill", {"Pixmill", "darwin-aarch64"})}),
         "The update archive's folder is not a Pixmill application folder for linux-x86_64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto r = install_archive(f.archive(c.entries, c.gzip), f.installed, kApp);
        ASSERT_FALSE(r);
        // rfind at position 0 only matches at the start, so the error must begin with c.error and
        // may carry more detail after it.
        EXPECT_EQ(r.error().text.rfind(c.error, 0), 0u) << r.error().text;
        EXPECT_EQ(names_in(f.apps), std::vector<std::string>{"pixmill"});
        EXPECT_EQ(names_in(f.installed), f.untouched);
        EXPECT_FALSE(fs::exists(f.tmp.path() / "escaped"));
        EXPECT_FALSE(fs::exists(escaped));
    }
}

// One fixture serves all three cases, because each must fail and leave it as it was. The cut keeps
// the first two thirds of the bytes, for example 600 of a 900-byte archive.
TEST(InstallArchive, BrokenBytesFailCleanly) {
    Fixture f;
    Bytes good =
        f.archive(json::array({file("pixmill/a", std::string(200000, 'a')), file("pixmill/b", "b")}));
    struct Case {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"cut at two thirds", Bytes(good.begin(), good.begin() + good.size() * 2 / 3)},
        {"garbage", Bytes(100, 0x42)},
        {"nothing", Bytes()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = install_archive(c.bytes, f.installed, kApp);
        ASSERT_FALSE(r);
        EXPECT_EQ(names_in(f.apps), std::vector<std::string>{"pixmill"});
        // The content is checked as well as the names, so even a rewritten old.txt would be
        // caught.
        EXPECT_EQ(read_text(f.installed / "old.txt"), "old");
    }
}

TEST(InstallArchive, FailsWithoutTouchingAnythingWhenTheFolderIsMissingOrItsParentReadOnly) {
    Fixture f;
    Bytes good = f.archive(json::array({file("pixmill/a"), marker("pixmill")}));
    EXPECT_FALSE(install_archive(good, f.apps / "missing", kApp));

    // Making apps readable and enterable but not writable keeps apps/pixmill readable while
    // blocking any rename inside apps. The install runs through testing::as_unprivileged on the
    // temporary folder and must report Permission denied.
    fs::permissions(f.apps, fs::perms::owner_read | fs::perms::owner_exec);
    testing::as_unprivileged({f.tmp.path()}, [&] {
        auto r = install_archive(good, f.installed, kApp);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().text.find("Permission denied"), std::string::npos) << r.error().text;
    });
    // Write permission is restored before the final listing, which must still show both original
    // files.
    fs::permissions(f.apps, fs::perms::owner_all);
    EXPECT_EQ(names_in(f.installed), f.untouched);
}

// Run from a folder of other programs (a build folder, ~/.local/bin), an
// update replaces nothing: only a folder that names this application is ours.
TEST(InstallArchive, ReplacesOnlyAFolderThatNamesThisApplication) {
    // The update archive in every case is valid and carries kApp's marker, so only bin's own
    // marker state can cause the refusal.
    struct Case {
        const char* name;
        std::optional<std::string> marker;  // none: no marker file
        const char* why;
    };
    const Case cases[] = {
        {"a folder of programs", std::nullopt, "it holds no pixmill-app.json"},
        {"another product", app_folder_marker_text({"Other", "linux-x86_64"}), "names another application"},
        {"another target", app_folder_marker_text({"Pixmill", "linux-aarch64"}), "names another application"},
        {"not JSON", "Pixmill linux-x86_64", "names another application"},
        {"product of the wrong type", R"({"product":1,"target":"linux-x86_64"})",
         "names another application"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir tmp;
        const fs::path bin = tmp.path() / "bin";
        write_text(bin / "pixmill", "0.1.0");
        write_text(bin / "neighbour", "another program");
        write_text(bin / "tool" / "data", "its data");
        if (c.marker) write_text(bin / std::string(kAppFolderMarker), *c.marker);
        const std::vector<std::string> before = names_in(bin);
        // The download gets its own folder, so tmp must end up holding just bin and download, with
        // no staging folder left beside bin.
        fs::create_directories(tmp.path() / "download");
        fs::path out = tmp.path() / "download" / "update.tar.gz";
        testing::make_tar(out, json::array({file("Pixmill/pixmill", "0.2.0", "755"), marker("Pixmill")}));
        auto r = install_archive(testing::read_bytes(out), bin, kApp);
        ASSERT_FALSE(r);
        // The message names the folder by its canonical path, then gives the reason in
        // parentheses.
        EXPECT_EQ(r.error().text.rfind("The folder " + fs::canonical(bin).string() +
                                           " is not a Pixmill application folder for linux-x86_64 (",
                                       0),
                  0u)
            << r.error().text;
        EXPECT_NE(r.error().text.find(c.why), std::string::npos) << r.error().text;
        EXPECT_NE(r.error().text.find("nothing was changed"), std::string::npos) << r.error().text;
        EXPECT_EQ(names_in(bin), before);
        EXPECT_EQ(read_text(bin / "pixmill"), "0.1.0");
        EXPECT_EQ(read_text(bin / "neighbour"), "another program");
        EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"bin", "download"}));
        // install_archive must report exactly the text check_app_folder gives for the same folder.
        EXPECT_TRUE(check_app_folder(bin, kApp).error().text == r.error().text);
    }
}

}  // namespace
}  // namespace pixmill
