#include "pipeline/convert/destination.h"

#include "base/temp_folder_test_support.h"

#include <fstream>
#include <gtest/gtest.h>

namespace pixmill {
namespace {

namespace fs = std::filesystem;

using DestinationTest = TempFolderTest;

std::string describe(const std::variant<ReservedPath, Skipped>& r) {
    if (auto* s = std::get_if<Skipped>(&r)) return "skip:" + s->message;
    const auto& taken = std::get<ReservedPath>(r);
    return taken.path.filename().string() + (taken.replaces ? " (replaces)" : "");
}

// Every branch of the conflict policy: the candidate is free, reserved by
// the job, another input, the file's own source, or a foreign file on disk.
TEST_F(DestinationTest, ConflictPolicyMatrix) {
    enum class Taken { Free, Reserved, OtherSource, OwnSource, OnDisk };
    const std::string taken_skip = "skip:同じ名前のファイルがあるため、スキップしました";
    const std::string declined = "skip:同じ名前のファイルを上書きしなかったため、スキップしました";
    struct Case {
        Taken taken;
        ConflictPolicy policy;
        bool allow_source;
        bool answer;  // what the prompt says
        std::string want;
        int prompts;
    } cases[] = {
        {Taken::Free, ConflictPolicy::Skip, false, false, "out.jpg", 0},
        {Taken::Reserved, ConflictPolicy::Rename, false, true, "out_2.jpg", 0},
        {Taken::Reserved, ConflictPolicy::Overwrite, true, true, "out_2.jpg", 0},
        {Taken::Reserved, ConflictPolicy::Ask, true, true, "out_2.jpg", 0},
        {Taken::Reserved, ConflictPolicy::Skip, false, true, taken_skip, 0},
        {Taken::OtherSource, ConflictPolicy::Overwrite, false, true, "out_2.jpg", 0},
        {Taken::OtherSource, ConflictPolicy::Overwrite, true, true, "out_2.jpg", 0},
        {Taken::OtherSource, ConflictPolicy::Ask, true, true, "out_2.jpg", 0},
        {Taken::OtherSource, ConflictPolicy::Skip, true, true, taken_skip, 0},
        {Taken::OwnSource, ConflictPolicy::Overwrite, false, true, "out_2.jpg", 0},
        {Taken::OwnSource, ConflictPolicy::Ask, false, true, "out_2.jpg", 0},
        {Taken::OwnSource, ConflictPolicy::Skip, false, true, taken_skip, 0},
        {Taken::OwnSource, ConflictPolicy::Rename, true, true, "out_2.jpg", 0},
        {Taken::OwnSource, ConflictPolicy::Overwrite, true, true, "out.jpg (replaces)", 0},
        {Taken::OwnSource, ConflictPolicy::Ask, true, true, "out.jpg (replaces)", 1},
        {Taken::OwnSource, ConflictPolicy::Ask, true, false, declined, 1},
        {Taken::OwnSource, ConflictPolicy::Skip, true, true, taken_skip, 0},
        {Taken::OnDisk, ConflictPolicy::Rename, false, true, "out_2.jpg", 0},
        {Taken::OnDisk, ConflictPolicy::Overwrite, false, true, "out.jpg (replaces)", 0},
        {Taken::OnDisk, ConflictPolicy::Skip, false, true, taken_skip, 0},
        {Taken::OnDisk, ConflictPolicy::Ask, false, true, "out.jpg (replaces)", 1},
        {Taken::OnDisk, ConflictPolicy::Ask, false, false, declined, 1},
    };
    int row = 0;
    for (const auto& c : cases) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        ConvertSettings settings;
        settings.destination.conflict = c.policy;
        JobContext ctx(settings);
        ctx.allowOverwriteSource = c.allow_source;
        int prompts = 0;
        ctx.ask = [&](const fs::path&) {
            ++prompts;
            return c.answer;
        };
        fs::path candidate = dir / "out.jpg";
        fs::path source = dir / "src.png";
        switch (c.taken) {
        case Taken::Free: break;
        case Taken::Reserved: ctx.reservedKeys.insert(path_key(candidate)); break;
        case Taken::OtherSource:
            touch("out.jpg");
            ctx.sourceKeys.insert(path_key(candidate));
            break;
        case Taken::OwnSource:
            touch("out.jpg");
            source = candidate;
            ctx.sourceKeys.insert(path_key(candidate));
            break;
        case Taken::OnDisk: touch("out.jpg"); break;
        }
        EXPECT_EQ(describe(reserve_output_path(ctx, source, candidate)), c.want) << "row " << row;
        EXPECT_EQ(prompts, c.prompts) << "row " << row;
        ++row;
    }
}

TEST_F(DestinationTest, RenameSearchSkipsExistingAndCaseVariants) {
    touch("a_converted.webp");
    touch("a_converted_2.webp");
    touch("jpg");
    ConvertSettings settings;
    JobContext ctx(settings);
    EXPECT_EQ(describe(reserve_output_path(ctx, dir / "a.png", dir / "a_converted.webp")), "a_converted_3.webp");
    // Names that differ only in letter case collide within a job.
    EXPECT_EQ(describe(reserve_output_path(ctx, dir / "p/Photo.PNG", dir / "Photo.webp")), "Photo.webp");
    EXPECT_EQ(describe(reserve_output_path(ctx, dir / "q/photo.png", dir / "photo.webp")), "photo_2.webp");
    EXPECT_EQ(describe(reserve_output_path(ctx, dir / "c.png", dir / "jpg")), "jpg_2");
    // No prompt without a callback: "ask" renames.
    settings.destination.conflict = ConflictPolicy::Ask;
    EXPECT_EQ(describe(reserve_output_path(ctx, dir / "c.png", dir / "jpg")), "jpg_3");
}

TEST_F(DestinationTest, DanglingLinkCountsAsFree) {
    fs::create_symlink(dir / "nowhere", dir / "out.jpg");
    ConvertSettings settings;
    JobContext ctx(settings);
    EXPECT_EQ(describe(reserve_output_path(ctx, dir / "s.png", dir / "out.jpg")), "out.jpg");
}

TEST(ResolveDestination, Table) {
    struct Case {
        DestinationMode mode;
        const char* folder;
        bool keep;
        const char* path;
        std::optional<const char*> root;
        const char* want;  // "!" prefix: error text
    } cases[] = {
        {DestinationMode::SameFolder, "", false, "/Users/a/x.jpg", std::nullopt, "/Users/a"},
        {DestinationMode::Ask, "/out", false, "/Users/a/x.jpg", std::nullopt, "/Users/a"},
        {DestinationMode::SameFolder, "", false, "x.jpg", std::nullopt, ""},
        {DestinationMode::Folder, "  /out\u3000", false, "/Users/a/x.jpg", std::nullopt, "/out"},
        {DestinationMode::Folder, "   ", false, "/a/x.jpg", std::nullopt, "!保存先のフォルダが指定されていません"},
        {DestinationMode::Folder, "/out", true, "/Users/a/Photos/2024/x.jpg", "/Users/a/Photos", "/out/Photos/2024"},
        {DestinationMode::Folder, "/out", true, "/Users/a/Photos/x.jpg", "/Users/a/Photos/", "/out/Photos"},
        {DestinationMode::Folder, "/out", true, "/Users/a/x.jpg", std::nullopt, "/out"},
        {DestinationMode::Folder, "/out", true, "/users/a/Photos/x.jpg", "/Users/a/Photos", "/out"},
        {DestinationMode::Folder, "/out", true, "Photos/x.jpg", "Photos", "/out"},
        {DestinationMode::Folder, "/out", true, "/2024/x.jpg", "/", "/out"},  // the root has no parent
        {DestinationMode::Folder, "/out", false, "/Users/a/Photos/2024/x.jpg", "/Users/a/Photos", "/out"},
    };
    for (const auto& c : cases) {
        ConvertSettings settings;
        settings.destination.mode = c.mode;
        settings.destination.folder = c.folder;
        settings.destination.keepStructure = c.keep;
        JobContext ctx(settings);
        JobItem item{c.path, c.root ? std::optional<fs::path>(*c.root) : std::nullopt};
        auto r = resolve_destination_dir(ctx, item);
        std::string got = r ? r->string() : "!" + format_convert_error(r.error());
        EXPECT_EQ(got, c.want) << c.path;
    }
}

TEST(PathKey, LowerCasesUnicodeAndReplacesInvalidBytes) {
    EXPECT_EQ(path_key("/A/Photo.PNG"), path_key("/a/photo.png"));
    EXPECT_EQ(path_key("/Ä/X"), "/ä/x");
    EXPECT_EQ(path_key("/a/\xff"), "/a/\uFFFD");
    EXPECT_NE(path_key("/a/./b"), path_key("/a/b"));
}

}  // namespace
}  // namespace pixmill
