/*
 * Tests for turning dropped paths into job items. Each test creates files in a temporary folder
 * with touch, runs scan_inputs and checks which files become items, their order, root and size,
 * and which paths are refused with which reason. A given path is refused with a reason, while
 * unsuitable entries found inside a walked folder are passed over without a refusal. Further tests
 * cover hidden dropped folders, keeping the first of two paths to one file, cancellation,
 * unreadable folders, and the two name predicates.
 */
#include "core/src/scan/scan.h"

#include "core/src/testing/temp_folder_test_support.h"
#include "core/src/testing/unprivileged_test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <fstream>

namespace pixmill {
namespace {

namespace fs = std::filesystem;

class ScanTest : public TempFolderTest {
protected:
    // Returns the items as paths relative to the test folder, in the order scan_inputs produced
    // them, so expectations check order as well as membership.
    std::vector<std::string> rel_items(const ScanResult& r) {
        std::vector<std::string> out;
        for (const auto& item : r.items) out.push_back(fs::relative(item.path, dir).string());
        return out;
    }

    // The flag handed to every scan. It stays false except in the cancellation test, which sets it
    // before scanning.
    std::atomic<bool> cancel{false};
};

// Scans each path alone. A refused case expects exactly one refusal that carries the path exactly
// as given, and no items. An admitted case expects exactly one item whose size matches the file on
// disk.
TEST_F(ScanTest, GivenPathsAreRefusedWithTheirReason) {
    touch("ok.JPG");
    touch(".hidden.jpg");
    touch("c.jpg.txt");
    touch("d.jpe");
    touch("e");
    fs::create_directories(dir / "folder");
    // These two links show that a symlink is refused when given directly, even when its target
    // would be admitted.
    fs::create_directory_symlink(dir / "folder", dir / "link");
    fs::create_symlink(dir / "ok.JPG", dir / "filelink.jpg");

    struct Case {
        std::string name;
        const char* reason;  // nullptr: admitted
    } cases[] = {
        // The system would see "ok.JPG", another file than the one named.
        {std::string("ok.JPG\0.png", 10), "ファイルが見つかりません"},
        {std::string("folder\0", 7), "ファイルが見つかりません"},
        {"ok.JPG", nullptr},
        {"missing.jpg", "ファイルが見つかりません"},
        {"e/below.jpg", "ファイルが見つかりません"},
        {"link", "シンボリックリンクは対象外です"},
        {"filelink.jpg", "シンボリックリンクは対象外です"},
        {".hidden.jpg", "隠しファイルは対象外です"},
        {"c.jpg.txt", "対応していない形式です"},
        {"d.jpe", "対応していない形式です"},
        {"e", "対応していない形式です"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = scan_inputs({dir / c.name}, true, cancel);
        if (c.reason) {
            ASSERT_EQ(r.refused.size(), 1u);
            EXPECT_EQ(r.refused[0].reason, c.reason);
            EXPECT_EQ(r.refused[0].path, dir / c.name);
            EXPECT_TRUE(r.items.empty());
        } else {
            EXPECT_TRUE(r.refused.empty());
            ASSERT_EQ(r.items.size(), 1u);
            EXPECT_EQ(r.items[0].size, fs::file_size(dir / c.name));
        }
    }
}

// A flat walk keeps only the folder's own supported, non-hidden, non-symlink files, sorted by byte
// order of the name: "10.png" comes before "9.png" ('1' < '9'), and "Z.tif" before "b.TIFF"
// (uppercase before lowercase). A recursive walk lists the folder's own files first, then the
// subfolders in the same byte order (B, a, sub), and skips the hidden subfolder .hid.
TEST_F(ScanTest, FolderWalkOrderAndSilentPassOver) {
    for (const char* f : {"A/x.jpg", "A/9.png", "A/10.png", "A/Z.tif", "A/sub/y.jpg", "A/B/b.webp",
                          "A/a/a.gif", "A/.hid/h.jpg", "A/.h.jpg", "A/n.txt", "A/IMG.JPEG", "A/b.TIFF"})
        touch(f);
    fs::create_symlink(dir / "A/x.jpg", dir / "A/l.jpg");

    auto flat = scan_inputs({dir / "A"}, false, cancel);
    // The symlink l.jpg, n.txt and .h.jpg are dropped silently here, not refused.
    EXPECT_TRUE(flat.refused.empty());
    EXPECT_EQ(rel_items(flat), (std::vector<std::string>{"A/10.png", "A/9.png", "A/IMG.JPEG", "A/Z.tif",
                                                         "A/b.TIFF", "A/x.jpg"}));

    auto deep = scan_inputs({dir / "A"}, true, cancel);
    EXPECT_EQ(rel_items(deep),
              (std::vector<std::string>{"A/10.png", "A/9.png", "A/IMG.JPEG", "A/Z.tif", "A/b.TIFF", "A/x.jpg",
                                        "A/B/b.webp", "A/a/a.gif", "A/sub/y.jpg"}));
    for (const auto& item : deep.items) {
        EXPECT_EQ(item.root, dir / "A");
        EXPECT_EQ(item.size, 1u) << item.path;  // touch writes one byte
    }
}

// The leading dot of a dropped folder's own name does not stop the walk; only entries found inside
// are judged hidden.
TEST_F(ScanTest, DroppedHiddenFolderIsWalked) {
    touch(".photos/p.png");
    auto r = scan_inputs({dir / ".photos"}, false, cancel);
    EXPECT_EQ(rel_items(r), std::vector<std::string>{".photos/p.png"});
}

// Whichever spelling comes first wins and is kept as written. A file given directly has no root,
// while one reached through a dropped folder carries that folder. "a/./b.jpg" and "a/b.jpg" count
// as one file.
TEST_F(ScanTest, DuplicatesKeepFirstOccurrence) {
    touch("a/b.jpg");
    auto file_first = scan_inputs({dir / "a/b.jpg", dir / "a"}, false, cancel);
    ASSERT_EQ(file_first.items.size(), 1u);
    EXPECT_FALSE(file_first.items[0].root.has_value());

    auto folder_first = scan_inputs({dir / "a", dir / "a/b.jpg"}, false, cancel);
    ASSERT_EQ(folder_first.items.size(), 1u);
    EXPECT_EQ(folder_first.items[0].root, dir / "a");

    auto dotted = scan_inputs({dir / "a/./b.jpg", dir / "a/b.jpg"}, false, cancel);
    ASSERT_EQ(dotted.items.size(), 1u);
    EXPECT_EQ(dotted.items[0].path, dir / "a/./b.jpg");
}

// With cancel already set, the folder contributes nothing, but a file given directly is still
// added.
TEST_F(ScanTest, CancelStopsFolderWalksOnly) {
    touch("f/x.jpg");
    touch("y.jpg");
    cancel = true;
    auto r = scan_inputs({dir / "f", dir / "y.jpg"}, true, cancel);
    EXPECT_EQ(rel_items(r), std::vector<std::string>{"y.jpg"});
}

// The locked folder is scanned without privileges, since a privileged process could read it
// regardless. It yields neither items nor a refusal. Owner permissions are restored afterwards so
// its contents can be removed.
TEST_F(ScanTest, UnreadableFolderContributesNothing) {
    touch("locked/x.jpg");
    fs::permissions(dir / "locked", fs::perms::none);
    pixmill::testing::as_unprivileged({dir}, [&] {
        auto r = scan_inputs({dir / "locked"}, true, cancel);
        EXPECT_TRUE(r.items.empty());
        EXPECT_TRUE(r.refused.empty());
    });
    fs::permissions(dir / "locked", fs::perms::owner_all);
}

// A leading dot in the last component makes a file hidden, and the extension is matched without
// regard to case. "a/b.png/." still counts as a png. A name that is all extension (".jpg"), a
// trailing dot, ".." or a non-ASCII byte in the extension is unsupported.
TEST(ScanNames, HiddenAndExtension) {
    struct Case {
        const char* path;
        bool hidden;
        bool supported;
    } cases[] = {
        {"a/IMG.JPG", false, true}, {"a.Jpeg", false, true},    {"b.TIFF", false, true},
        {".jpg", true, false},      {"a/.x.png", true, true},   {"x.", false, false},
        {"a/..", false, false},     {"a/b.png/.", false, true}, {"noext", false, false},
        {"x.HEIC", false, true},    {"x.avif", false, true},    {"x.j\xffg", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_hidden_file(c.path), c.hidden) << c.path;
        EXPECT_EQ(is_supported_extension(c.path), c.supported) << c.path;
    }
}

}  // namespace
}  // namespace pixmill
