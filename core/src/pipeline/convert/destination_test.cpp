#include "core/src/pipeline/convert/destination.h"

#include "core/src/pipeline/write/write.h"
#include "core/src/testing/cost_test_support.h"
#include "core/src/testing/temp_folder_test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <fstream>
#include <iterator>

namespace pixmill {
namespace {

namespace fs = std::filesystem;

using DestinationTest = TempFolderTest;

std::string text_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string describe(const std::variant<ReservedPath, Skipped, Failed>& r) {
    if (auto* s = std::get_if<Skipped>(&r)) return "skip:" + s->message;
    if (auto* f = std::get_if<Failed>(&r)) return "fail:" + format_convert_error(f->error);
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
    EXPECT_EQ(describe(reserve_output_path(ctx, dir / "a.png", dir / "a_converted.webp")),
              "a_converted_3.webp");
    // Names that differ only in letter case collide within a job.
    EXPECT_EQ(describe(reserve_output_path(ctx, dir / "p/Photo.PNG", dir / "Photo.webp")), "Photo.webp");
    EXPECT_EQ(describe(reserve_output_path(ctx, dir / "q/photo.png", dir / "photo.webp")), "photo_2.webp");
    EXPECT_EQ(describe(reserve_output_path(ctx, dir / "c.png", dir / "jpg")), "jpg_2");
    // No prompt without a callback: "ask" renames.
    settings.destination.conflict = ConflictPolicy::Ask;
    EXPECT_EQ(describe(reserve_output_path(ctx, dir / "c.png", dir / "jpg")), "jpg_3");
}

// This thread's CPU time for reserving |n| outputs of one name, the fastest
// of a few rounds: load changes neither the ratio nor the minimum much.
double seconds_to_reserve(const fs::path& folder, int n) {
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
        ConvertSettings settings;
        JobContext ctx(settings);
        const double start = testing::thread_cpu_seconds();
        for (int i = 0; i < n; ++i)
            (void)reserve_output_path(ctx, folder / ("s" + std::to_string(i) + ".png"), folder / "x.webp");
        best = std::min(best, testing::thread_cpu_seconds() - start);
        EXPECT_EQ(describe(reserve_output_path(ctx, folder / "t.png", folder / "x.webp")),
                  "x_" + std::to_string(n + 2) + ".webp");
    }
    return best;
}

// A template without {name} gives every file of a job one name: the rename
// search of each goes on from the last, so the job's cost grows with its
// number of files, not with its square.
TEST_F(DestinationTest, ManyFilesOfOneNameCostInProportion) {
    touch("x_3.webp");  // taken on disk: passed over once
    constexpr int kFiles = 300;
    const double few = seconds_to_reserve(dir, kFiles);
    const double many = seconds_to_reserve(dir, 4 * kFiles);
    EXPECT_LT(many, 8 * few) << few << " s for " << kFiles << " files, " << many << " s for four times";
}

TEST_F(DestinationTest, DanglingLinkCountsAsFree) {
    fs::create_symlink(dir / "nowhere", dir / "out.jpg");
    ConvertSettings settings;
    JobContext ctx(settings);
    EXPECT_EQ(describe(reserve_output_path(ctx, dir / "s.png", dir / "out.jpg")), "out.jpg");
}

// However the destination folder is spelled, an input is only ever replaced
// by its own output, and only when allowOverwriteSource says so. Inputs are
// real/b.jpg, real/b.png and real/Photo.JPG; real/photo.jpg and
// real/hard.jpg (a hard link to b.jpg) are other inputs' names on disk.
TEST_F(DestinationTest, InputsAreRecognisedHoweverTheFolderIsSpelled) {
    fs::create_directories(dir / "real" / "sub");
    fs::create_directory_symlink(dir / "real", dir / "alias");
    const fs::path real = dir / "real";
    const fs::path cwd = fs::current_path();
    const std::string relative = fs::relative(real, cwd).string();
    const std::string spellings[] = {
        real.string(),           (dir / "alias").string(),       dir.string() + "/./real",
        dir.string() + "//real", (real / "sub" / "..").string(), relative,
    };
    struct Case {
        const char* source;     // below real/
        const char* candidate;  // a name in the spelled folder
        ConflictPolicy policy;
        bool allow_source;
        const char* want;
    } cases[] = {
        // Another input: never replaced.
        {"b.png", "b.jpg", ConflictPolicy::Overwrite, false, "b_2.jpg"},
        {"b.png", "b.jpg", ConflictPolicy::Overwrite, true, "b_2.jpg"},
        {"b.png", "b.jpg", ConflictPolicy::Ask, true, "b_2.jpg"},
        {"b.png", "hard.jpg", ConflictPolicy::Overwrite, true, "hard_2.jpg"},
        {"Photo.JPG", "photo.jpg", ConflictPolicy::Overwrite, true, "photo_2.jpg"},
        // The file's own input: only with allowOverwriteSource.
        {"b.jpg", "b.jpg", ConflictPolicy::Overwrite, false, "b_2.jpg"},
        {"b.jpg", "b.jpg", ConflictPolicy::Overwrite, true, "b.jpg (replaces)"},
        {"b.jpg", "b.jpg", ConflictPolicy::Skip, true, "skip:同じ名前のファイルがあるため、スキップしました"},
    };
    for (const std::string& spelled : spellings) {
        for (const auto& c : cases) {
            SCOPED_TRACE(spelled + " " + c.source + " -> " + c.candidate);
            for (const char* name : {"b.jpg", "b.png", "Photo.JPG", "photo.jpg"}) {
                fs::remove(real / name);
                touch(std::string("real/") + name);
            }
            fs::remove(real / "hard.jpg");
            fs::create_hard_link(real / "b.jpg", real / "hard.jpg");
            ConvertSettings settings;
            settings.destination.conflict = c.policy;
            JobContext ctx(settings);
            ctx.allowOverwriteSource = c.allow_source;
            ctx.ask = [](const fs::path&) { return true; };
            for (const char* input : {"b.jpg", "b.png", "Photo.JPG", "photo.jpg"})
                add_job_source(ctx, real / input);
            EXPECT_EQ(describe(reserve_output_path(ctx, real / c.source, fs::path(spelled) / c.candidate)),
                      c.want);
        }
    }
}

// A path reserved under one spelling of its folder is taken under every
// other, before anything is written there.
TEST_F(DestinationTest, ReservationsHoldForEverySpellingOfTheFolder) {
    fs::create_directories(dir / "out" / "sub");
    fs::create_directory_symlink(dir / "out", dir / "link");
    for (ConflictPolicy policy : {ConflictPolicy::Rename, ConflictPolicy::Overwrite, ConflictPolicy::Ask}) {
        ConvertSettings settings;
        settings.destination.conflict = policy;
        JobContext ctx(settings);
        ctx.ask = [](const fs::path&) { return true; };
        EXPECT_EQ(describe(reserve_output_path(ctx, dir / "a.png", dir / "out" / "x.jpg")), "x.jpg");
        EXPECT_EQ(describe(reserve_output_path(ctx, dir / "b.png", dir / "link" / "x.jpg")), "x_2.jpg");
        EXPECT_EQ(describe(reserve_output_path(ctx, dir / "c.png", dir / "out/sub/../X.JPG")), "X_3.JPG");
        EXPECT_TRUE(output_path_taken(dir / "link" / "x_2.jpg", ctx));
        EXPECT_FALSE(output_path_taken(dir / "link" / "x_4.jpg", ctx));
    }
}

// A path the system would cut short is refused before anything looks at
// the disk.
TEST_F(DestinationTest, PathsThatCannotBeTakenFail) {
    ConvertSettings settings;
    JobContext ctx(settings);
    const std::string nul("x\0y.jpg", 7);
    touch("x");
    EXPECT_EQ(describe(reserve_output_path(ctx, dir / "a.png", dir / nul)),
              "fail:file name contained an unexpected NUL byte");
}

// The rename search goes on past any number: with n.jpg and n_2 … n_10000
// on disk the output is n_10001, then n_10002 for the next file.
TEST_F(DestinationTest, TheRenameSearchHasNoUpperLimit) {
    fs::create_directory(dir / "full");
    touch("full/n.jpg");
    for (int n = 2; n <= 10'000; ++n) {
        const fs::path name = dir / "full" / ("n_" + std::to_string(n) + ".jpg");
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << name;
        ::close(fd);
    }
    ConvertSettings settings;
    JobContext ctx(settings);
    EXPECT_EQ(describe(reserve_output_path(ctx, dir / "a.png", dir / "full" / "n.jpg")), "n_10001.jpg");
    EXPECT_EQ(describe(reserve_output_path(ctx, dir / "b.png", dir / "full" / "n.jpg")), "n_10002.jpg");
}

// When another program put a file at a free reserved path before the write,
// the policy decides again: "overwrite" replaces the newcomer, "rename" takes
// the next free name, "skip" skips, "ask" asks again. A newcomer that is
// another input of the job (a hard link to it) is still never replaced, and a
// taken numbered name only leads to the next one.
TEST_F(DestinationTest, AFileThatAppearsBeforeTheWriteIsDecidedAgain) {
    const std::string taken_skip = "skip:同じ名前のファイルがあるため、スキップしました";
    const std::string declined = "skip:同じ名前のファイルを上書きしなかったため、スキップしました";
    enum class Newcomer { Foreign, OtherInput, AtNumberedName };
    struct Case {
        const char* name;
        ConflictPolicy policy;
        Newcomer newcomer;
        std::optional<bool> answer;  // none: no prompt
        std::string want;            // what was written, or the skip
        int prompts;
    } cases[] = {
        {"overwrite", ConflictPolicy::Overwrite, Newcomer::Foreign, true, "out.jpg", 0},
        {"rename", ConflictPolicy::Rename, Newcomer::Foreign, true, "out_2.jpg", 0},
        {"skip", ConflictPolicy::Skip, Newcomer::Foreign, true, taken_skip, 0},
        {"ask, yes", ConflictPolicy::Ask, Newcomer::Foreign, true, "out.jpg", 1},
        {"ask, no", ConflictPolicy::Ask, Newcomer::Foreign, false, declined, 1},
        {"ask without prompt", ConflictPolicy::Ask, Newcomer::Foreign, std::nullopt, "out_2.jpg", 0},
        {"overwrite, another input", ConflictPolicy::Overwrite, Newcomer::OtherInput, true, "out_2.jpg", 0},
        {"ask, another input", ConflictPolicy::Ask, Newcomer::OtherInput, true, "out_2.jpg", 0},
        {"skip, another input", ConflictPolicy::Skip, Newcomer::OtherInput, true, taken_skip, 0},
        {"overwrite, numbered name", ConflictPolicy::Overwrite, Newcomer::AtNumberedName, true, "out_3.jpg",
         0},
        {"ask, numbered name", ConflictPolicy::Ask, Newcomer::AtNumberedName, true, "out_3.jpg", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir);
        fs::create_directories(dir);
        ConvertSettings settings;
        settings.destination.conflict = c.policy;
        JobContext ctx(settings);
        int prompts = 0;
        if (c.answer)
            ctx.ask = [&](const fs::path&) {
                ++prompts;
                return *c.answer;
            };
        const fs::path source = touch("a.png");
        const fs::path other = touch("b.png");
        add_job_source(ctx, source);
        add_job_source(ctx, other);
        const fs::path candidate = dir / "out.jpg";
        if (c.newcomer == Newcomer::AtNumberedName) {
            // The template's name is another input: the output takes a numbered name.
            std::ofstream(candidate) << "input";
            add_job_source(ctx, candidate);
        }
        auto reserved = reserve_output_path(ctx, source, candidate);
        ASSERT_TRUE(std::holds_alternative<ReservedPath>(reserved)) << describe(reserved);
        const fs::path path = std::get<ReservedPath>(reserved).path;
        ASSERT_FALSE(std::get<ReservedPath>(reserved).replaces);
        // Another runner's output, or another input's second name, appears meanwhile.
        if (c.newcomer == Newcomer::OtherInput)
            fs::create_hard_link(other, path);
        else
            std::ofstream(path) << "theirs";
        const std::string before = text_of(path);

        std::optional<Skipped> skipped;
        auto written = write_atomically(path, Bytes{'n', 'e', 'w'}, WriteMode::CreateNew,
                                        retarget_on_collision(ctx, source, candidate, &skipped));
        if (skipped) {
            EXPECT_EQ("skip:" + skipped->message, c.want);
            EXPECT_FALSE(written);
        } else {
            ASSERT_TRUE(written) << format_convert_error(written.error());
            EXPECT_EQ(written->filename(), c.want);
            EXPECT_EQ(text_of(*written), "new");
            EXPECT_TRUE(output_path_taken(*written, ctx));
        }
        if (!written || *written != path) {
            EXPECT_EQ(text_of(path), before);
        }
        EXPECT_EQ(text_of(other), "x");
        EXPECT_EQ(prompts, c.prompts);
    }
}

// A temporary file left by a run that was killed is removed when a later
// job reserves a name in its folder; a running process's files, names that
// only look alike and every file that is not provably ours stay: one of
// another machine or pid namespace (another tag), whose pid is no process
// here, and one without a tag at all.
TEST_F(DestinationTest, StaleTemporaryFilesAreRemovedFromTheFolder) {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    waitpid(child, nullptr, 0);
    const std::string dead = temporary_file_name(child, 0x0123456789abcdefull);
    const std::string mine = temporary_file_name(getpid(), 1);
    const std::string init = temporary_file_name(1, 2);  // runs as long as the system does
    char untagged[64];
    std::snprintf(untagged, sizeof untagged, ".pixmill-%010ld-0123456789abcdef.tmp", long(child));
    const std::string lookalikes[] = {
        dead.substr(1),                   // not hidden
        dead.substr(0, dead.size() - 4),  // no ".tmp"
        dead + ".tmp",
        "." + std::to_string(child) + ".tmp",  // the shape of other programs' names
        temporary_file_name(child, 3, temporary_name_tag() ^ 0x80000000u),
        untagged,
    };
    fs::create_directory(dir / "out");
    for (const auto& name : {dead, mine, init}) touch("out/" + name);
    for (const auto& name : lookalikes) touch("out/" + name);
    const std::string dead_folder = temporary_file_name(child, 7);
    fs::create_directory(dir / "out" / dead_folder);

    ConvertSettings settings;
    JobContext ctx(settings);
    EXPECT_EQ(describe(reserve_output_path(ctx, dir / "a.png", dir / "out" / "a.jpg")), "a.jpg");
    EXPECT_FALSE(fs::exists(dir / "out" / dead));
    for (const auto& name : {mine, init, dead_folder}) EXPECT_TRUE(fs::exists(dir / "out" / name)) << name;
    for (const auto& name : lookalikes) EXPECT_TRUE(fs::exists(dir / "out" / name)) << name;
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
        {DestinationMode::Folder, "   ", false, "/a/x.jpg", std::nullopt,
         "!保存先のフォルダが指定されていません"},
        {DestinationMode::Folder, "/out", true, "/Users/a/Photos/2024/x.jpg", "/Users/a/Photos",
         "/out/Photos/2024"},
        {DestinationMode::Folder, "/out", true, "/Users/a/Photos/x.jpg", "/Users/a/Photos/", "/out/Photos"},
        {DestinationMode::Folder, "/out", true, "/Users/a/x.jpg", std::nullopt, "/out"},
        {DestinationMode::Folder, "/out", true, "/users/a/Photos/x.jpg", "/Users/a/Photos", "/out"},
        // Roots are taken absolute and normal: the same tree however spelled.
        {DestinationMode::Folder, "/out", true, "Photos/2024/x.jpg", "Photos", "/out/Photos/2024"},
        {DestinationMode::Folder, "/out", true, "./Photos/2024/x.jpg", "./Photos", "/out/Photos/2024"},
        {DestinationMode::Folder, "/out", true, "/a/Photos/x/../2024/x.jpg", "/a/Photos/x/..",
         "/out/Photos/2024"},
        {DestinationMode::Folder, "/out", true, "/a/Photos/inner/../x.jpg", "/a/Photos/inner/..",
         "/out/Photos"},
        {DestinationMode::Folder, "/out", true, "/a/Photos/../x.jpg", "/a/Photos/..", "/out/a"},
        {DestinationMode::Folder, "/out", true, "/a/./Photos//2024/x.jpg", "/a/./Photos/",
         "/out/Photos/2024"},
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

TEST(ResolveDestination, NulInAnyPathIsRefused) {
    const std::string nul("/out\0x", 7);
    struct Case {
        DestinationMode mode;
        std::string folder;
        std::string path;
        std::optional<std::string> root;
    } cases[] = {
        {DestinationMode::Folder, nul, "/a/x.jpg", std::nullopt},
        {DestinationMode::Folder, "  " + nul + " ", "/a/x.jpg", std::nullopt},
        {DestinationMode::Folder, "/out", nul + "/x.jpg", nul},
        {DestinationMode::SameFolder, "", nul + "/x.jpg", std::nullopt},
    };
    for (const auto& c : cases) {
        ConvertSettings settings;
        settings.destination.mode = c.mode;
        settings.destination.folder = c.folder;
        settings.destination.keepStructure = true;
        JobContext ctx(settings);
        JobItem item{c.path, c.root ? std::optional<fs::path>(*c.root) : std::nullopt};
        auto r = resolve_destination_dir(ctx, item);
        ASSERT_FALSE(r) << r->string();
        EXPECT_EQ(format_convert_error(r.error()), "file name contained an unexpected NUL byte");
    }
}

// The name the template gave is another output of the same job, so this file took a numbered
// name; when another program takes that one before the write, the search goes on to the next
// numbered name. The job's other output is neither replaced nor asked about, whether it is
// already on disk or still to be written.
TEST_F(DestinationTest, ALateCollisionAtANumberedNameNeverMeetsTheJobsOtherOutput) {
    for (const ConflictPolicy policy :
         {ConflictPolicy::Overwrite, ConflictPolicy::Ask, ConflictPolicy::Rename})
        for (const bool written : {false, true}) {
            SCOPED_TRACE(std::to_string(int(policy)) + (written ? ", the other output written" : ""));
            fs::remove_all(dir);
            fs::create_directories(dir);
            ConvertSettings settings;
            settings.destination.conflict = policy;
            JobContext ctx(settings);
            int prompts = 0;
            ctx.ask = [&](const fs::path&) {
                ++prompts;
                return true;
            };
            const fs::path a = touch("a.png"), b = touch("b.png"), candidate = dir / "out.jpg";
            add_job_source(ctx, a);
            add_job_source(ctx, b);
            EXPECT_EQ(describe(reserve_output_path(ctx, b, candidate)), "out.jpg");
            if (written) std::ofstream(candidate) << "b's output";
            EXPECT_EQ(describe(reserve_output_path(ctx, a, candidate)), "out_2.jpg");
            std::ofstream(dir / "out_2.jpg") << "theirs";
            EXPECT_EQ(describe(reserve_again(ctx, a, candidate, dir / "out_2.jpg")), "out_3.jpg");
            EXPECT_EQ(prompts, 0);
            EXPECT_EQ(text_of(candidate), written ? "b's output" : "");
        }
}

}  // namespace
}  // namespace pixmill
