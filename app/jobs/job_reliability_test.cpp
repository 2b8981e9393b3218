// Whole jobs over real files: every input ends with an outcome, sources and
// outputs survive a killed process, and file-system failures name the
// system's error.

#include "app/jobs/job_run.h"
#include "core/src/encode/encode.h"
#include "core/src/pipeline/convert/convert_file.h"
#include "core/src/pipeline/decode/decode.h"

#include <gtest/gtest.h>
#include <chrono>
#include <csignal>
#include <fstream>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include "core/src/testing/temp_folder_test_support.h"

namespace pixmill {
namespace {

namespace fs = std::filesystem;

// Folder of conformance images named by PIXMILL_TESTDATA_DIR; the whole-tree test skips itself
// when the folder does not exist.
const fs::path kTestdata = PIXMILL_TESTDATA_DIR;

// Extends the temporary folder fixture with tmpfs mounts, a runner for one whole job over real
// files, and a writer of noise PNGs.
class ReliabilityTest : public TempFolderTest {
protected:
    void TearDown() override {
        // Mounts are detached in reverse order before the base teardown removes the folder, so a
        // later mount never holds up an earlier one and the tree can be deleted.
        for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
        TempFolderTest::TearDown();
    }
    // A small tmpfs, or false where mounting is not allowed.
    bool mount_tmpfs(const fs::path& where, const char* options) {
        fs::create_directories(where);
        // Mounting needs privileges; on failure the caller gets false and can skip instead of
        // failing.
        if (mount("tmpfs", where.c_str(), "tmpfs", 0, options) != 0) return false;
        mounts.push_back(where);
        return true;
    }
    // Runs one job with id 1 through the real convert_file, answering yes to every overwrite
    // question.
    JobSummary run(std::vector<fs::path> paths, JobOptions options) {
        JobRequest r;
        r.id = 1;
        r.paths = std::move(paths);
        r.options = std::move(options);
        r.cancel = std::make_shared<std::atomic<bool>>(false);
        JobHost host;
        host.ask = [](const fs::path&, const std::atomic<bool>&) { return true; };
        auto s = run_job(host, std::move(r), convert_file);
        // No summary means the local time could not be read; the failure is recorded and an empty
        // summary lets the test go on.
        EXPECT_TRUE(s);
        return s ? std::move(*s) : JobSummary{};
    }
    fs::path write_png(const fs::path& p, std::uint32_t w, std::uint32_t h) {
        Image img(w, h);
        // Noise, so that the encoded file is about as large as its pixels.
        std::uint32_t state = 2463534242u;
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w * 4; ++x) {
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                // Every fourth byte is alpha and stays 255, so the picture is opaque while its
                // colours are noise.
                img.row(y)[x] = (x % 4 == 3) ? 255 : std::uint8_t(state);
            }
        auto bytes = encode_image(img.view(), TargetFormat::Png, OutputSettings{}, CarriedMetadata{});
        EXPECT_TRUE(bytes);
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        return p;
    }
    std::vector<fs::path> mounts;
};

// Every file of the conformance images, under several settings, ends as
// converted, skipped or failed with a message.
TEST_F(ReliabilityTest, WholeTestdataTreeUnderSeveralSettings) {
    if (!fs::exists(kTestdata)) GTEST_SKIP() << "no testdata";
    struct Case {
        const char* name;
        // Each case changes only the settings it names, starting from default ConvertSettings.
        void (*tweak)(ConvertSettings&);
    } cases[] = {
        {"webp-blog",
         [](ConvertSettings& s) {
             s.output.format = OutputFormat::Webp;
             s.resize.mode = ResizeMode::LongEdge;
             s.resize.edge = 64;
         }},
        {"jpeg-canvas-strip",
         [](ConvertSettings& s) {
             s.output.format = OutputFormat::Jpeg;
             s.canvas.mode = CanvasMode::Uniform;
             s.canvas.padding = 3;
             s.canvas.color = "transparent";
             s.metadata.mode = MetadataMode::StripGps;
         }},
        {"png-keep",
         [](ConvertSettings& s) {
             s.output.format = OutputFormat::Png;
             s.resize.mode = ResizeMode::Fit;
             s.resize.width = 40;
             s.resize.height = 30;
             s.canvas.mode = CanvasMode::Aspect;
             s.canvas.aspectWidth = 16;
             s.canvas.aspectHeight = 9;
         }},
        {"keep-reencode",
         [](ConvertSettings& s) {
             s.output.reencode = true;
             s.resize.mode = ResizeMode::Percent;
             s.resize.percent = 25;
         }},
        {"avif-small",
         [](ConvertSettings& s) {
             s.output.format = OutputFormat::Avif;
             s.output.avifSpeed = 10;
             s.resize.mode = ResizeMode::LongEdge;
             s.resize.edge = 32;
         }},
    };
    for (const auto& c : cases) {
        JobOptions options;
        c.tweak(options.settings);
        // The same tree is scanned recursively with four workers, and each case writes into its
        // own folder under its name, so outputs of different cases never collide.
        options.recursive = true;
        options.parallel = 4;
        options.settings.destination.mode = DestinationMode::Folder;
        options.settings.destination.folder = (dir / c.name).string();
        options.settings.destination.keepStructure = true;
        auto s = run({kTestdata}, options);
        EXPECT_GT(s.total, 300u) << c.name;
        // Every counted file ends with exactly one outcome: converted, skipped and failed add up
        // to total.
        EXPECT_EQ(s.total, s.converted + s.skipped + s.failed) << c.name;
        EXPECT_GT(s.converted, 200u) << c.name;
        for (const auto& p : s.problems)
            if (p.status != FileStatus::Converted) {
                // An outcome that is not a conversion must carry a non-empty message.
                EXPECT_TRUE(p.message && !p.message->empty()) << p.path;
            }
    }
}

// A file's output depends on the file and its settings alone: converted on its own (when the
// encoder gets the job's idle cores) or as one of eight at parallel 4, the bytes are the same.
TEST_F(ReliabilityTest, OutputBytesDoNotDependOnTheRestOfTheJob) {
    // A photograph-like picture large enough for the AVIF encoder to cut into tiles.
    Image photo(1600, 1000);
    for (std::uint32_t y = 0; y < photo.height(); ++y)
        for (std::uint32_t x = 0; x < photo.width(); ++x) {
            std::uint8_t* p = photo.row(y) + 4 * x;
            // The channels mix x and y in different ways, so the picture has edges and gradients
            // rather than flat areas.
            p[0] = std::uint8_t((x / 5 + y / 3) ^ ((x * y) >> 9));
            p[1] = std::uint8_t(y / 4 + ((x * 131 + y * 71) % 23));
            p[2] = std::uint8_t((x + y) / 7);
            p[3] = 255;
        }
    OutputSettings jpeg;
    jpeg.jpegQuality = 92;
    // One JPEG at quality 92 is written to eight batch files, and a copy of the first goes to a
    // folder of its own.
    auto bytes = encode_image(photo.view(), TargetFormat::Jpeg, jpeg, CarriedMetadata{});
    ASSERT_TRUE(bytes);
    std::vector<fs::path> batch;
    for (int i = 0; i < 8; ++i) {
        batch.push_back(dir / "batch" / ("photo" + std::to_string(i) + ".jpg"));
        fs::create_directories(batch.back().parent_path());
        std::ofstream(batch.back(), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes->data()), std::streamsize(bytes->size()));
    }
    const fs::path alone = dir / "alone" / "photo0.jpg";
    fs::create_directories(alone.parent_path());
    fs::copy_file(batch[0], alone);

    const auto read = [](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    struct Format {
        OutputFormat format;
        const char* ext;
    } formats[] = {{OutputFormat::Jpeg, "jpg"},
                   {OutputFormat::Png, "png"},
                   {OutputFormat::Webp, "webp"},
                   {OutputFormat::Avif, "avif"}};
    for (const Format& f : formats) {
        const auto convert = [&](const std::vector<fs::path>& paths, const std::string& to) {
            JobOptions options;
            options.settings.output.format = f.format;
            // Both runs use the same settings and four workers; only the number of files in the
            // job differs.
            options.settings.output.reencode = true;
            options.settings.resize.mode = ResizeMode::LongEdge;
            options.settings.resize.edge = 1200;
            options.settings.destination.mode = DestinationMode::Folder;
            options.settings.destination.folder = (dir / f.ext / to).string();
            options.parallel = 4;
            const JobSummary summary = run(paths, options);
            EXPECT_EQ(summary.converted, paths.size()) << f.ext << " " << to;
        };
        convert({alone}, "alone");
        convert(batch, "batch");
        // Outputs keep the stem with _converted added, so photo0.jpg becomes photo0_converted plus
        // the format's extension.
        const std::string single = read(dir / f.ext / "alone" / ("photo0_converted." + std::string(f.ext)));
        ASSERT_FALSE(single.empty()) << f.ext;
        for (int i = 0; i < 8; ++i) {
            const std::string each = "photo" + std::to_string(i) + "_converted." + f.ext;
            // Each of the eight batch outputs must equal the lone output byte for byte.
            EXPECT_TRUE(read(dir / f.ext / "batch" / each) == single) << f.ext << ": " << each;
        }
    }
}

TEST_F(ReliabilityTest, KilledJobLeavesSourcesIntactAndNoPartialOutput) {
    std::vector<fs::path> sources;
    // Twenty-four noise PNGs of 900 × 700; a decoded width of 900 later shows that a file is still
    // a whole source.
    for (int i = 0; i < 24; ++i)
        sources.push_back(write_png(dir / "in" / ("s" + std::to_string(i) + ".png"), 900, 700));

    // Told of every file made in the folder, to stop the job while one of our temporary files is
    // there: the kill then lands in the middle of a write.
    const int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // IN_MOVED_TO reports files renamed into the folder as well as the ones created there.
    ASSERT_GE(inotify_add_watch(watch, (dir / "in").c_str(), IN_CREATE | IN_MOVED_TO), 0);
    // Closes the inotify descriptor on every way out of the test, a failed ASSERT included.
    struct Close {
        int fd;
        ~Close() { close(fd); }
    } close_watch{watch};

    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child overwrites each source in place under its own name with maximum PNG compression,
    // so every write it makes replaces a source.
    if (child == 0) {
        JobOptions options;
        options.settings.output.reencode = true;
        options.settings.output.pngCompression = PngCompression::Max;
        options.settings.naming.template_ = "{name}";
        options.settings.destination.conflict = ConflictPolicy::Overwrite;
        options.allowOverwriteSource = true;
        options.parallel = 4;
        run({dir / "in"}, options);
        // _exit ends the child without running the atexit handlers and static destructors it
        // shares with the parent.
        _exit(0);
    }
    auto is_temporary = [](const std::string& name) { return name[0] == '.' && name.ends_with(".tmp"); };
    bool killed_in_a_write = false;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!killed_in_a_write && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{watch, POLLIN, 0};
        // A second without events: if the child has already ended, no write was caught and the
        // loop stops.
        if (poll(&ready, 1, 1000) <= 0) {
            if (waitpid(child, &status, WNOHANG) == child) break;  // the job ended without one
            continue;
        }
        // The alignment lets the buffer be read as a sequence of inotify_event records.
        alignas(inotify_event) char events[4096];
        const ssize_t got = read(watch, events, sizeof events);
        std::vector<std::string> made;
        for (ssize_t at = 0; at < got;) {
            const auto* e = reinterpret_cast<const inotify_event*>(events + at);
            if (e->len > 0 && is_temporary(e->name)) made.push_back(e->name);
            // Each record is the fixed header followed by len bytes of name, padding included.
            at += ssize_t(sizeof(inotify_event) + e->len);
        }
        if (made.empty()) continue;
        // Stopped, the job can no longer finish the file; still there, it is being written.
        kill(child, SIGSTOP);
        // WUNTRACED returns once the child has stopped, so the check below sees a folder that no
        // longer changes.
        waitpid(child, &status, WUNTRACED);
        // A temporary that still exists while the child is stopped was neither renamed nor
        // removed, so killing now lands mid-write; if none remains, the child is resumed.
        for (const auto& name : made) killed_in_a_write = killed_in_a_write || fs::exists(dir / "in" / name);
        if (killed_in_a_write) {
            kill(child, SIGKILL);
        } else {
            kill(child, SIGCONT);
        }
    }
    if (!killed_in_a_write) kill(child, SIGKILL);
    waitpid(child, &status, 0);
    ASSERT_TRUE(killed_in_a_write) << "the job was not caught writing a file";
    // The child must have died of SIGKILL rather than finished the job on its own.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    int temporaries = 0;
    for (const auto& entry : fs::directory_iterator(dir / "in")) {
        std::string name = entry.path().filename().string();
        // A leftover dot file must be a temporary; every other file must decode as a 900-wide PNG,
        // so no source was truncated or replaced by partial output.
        if (name[0] == '.') {
            EXPECT_TRUE(name.ends_with(".tmp")) << name;
            ++temporaries;
            continue;
        }
        auto decoded = decode_image(entry.path(), FileKind::Png, 1);
        ASSERT_TRUE(decoded) << name;
        EXPECT_EQ(decoded->image.width(), 900u) << name;
    }
    EXPECT_GE(temporaries, 1) << "the file being written when the job was killed";
}

TEST_F(ReliabilityTest, ReadOnlyAndFullDestinationsFailWithTheSystemText) {
    fs::path src = write_png(dir / "in" / "big.png", 1200, 900);
    // Both mounts are needed: ro starts writable at 1 MiB, and full has only 64 KiB, too little
    // for the lossless WebP of a 1200 × 900 noise picture.
    if (!mount_tmpfs(dir / "ro", "size=1m,mode=0755") || !mount_tmpfs(dir / "full", "size=64k"))
        GTEST_SKIP() << "cannot mount a tmpfs here";
    // Remounted read-only after mounting, so every write into ro fails.
    ASSERT_EQ(mount(nullptr, (dir / "ro").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);

    struct Case {
        const char* folder;
        const char* message;
    } cases[] = {
        {"ro", "Read-only file system (os error 30)"},
        {"full", "No space left on device (os error 28)"},
    };
    for (const auto& c : cases) {
        JobOptions options;
        options.settings.output.format = OutputFormat::Webp;
        options.settings.output.webpLossless = true;
        options.settings.destination.mode = DestinationMode::Folder;
        options.settings.destination.folder = (dir / c.folder).string();
        auto s = run({src}, options);
        ASSERT_EQ(s.failed, 1u) << c.folder << " c=" << s.converted << " s=" << s.skipped << " "
                                << (s.problems.empty() ? "" : s.problems[0].message.value_or(""));
        // The message is the system's error text followed by its number.
        EXPECT_EQ(s.problems.at(0).message, c.message);
        // A failed write leaves nothing in the destination, not even a temporary file.
        EXPECT_TRUE(fs::is_empty(dir / c.folder)) << c.folder;
    }
}

}  // namespace
}  // namespace pixmill
