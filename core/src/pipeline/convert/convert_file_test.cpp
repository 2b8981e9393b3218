/*
 * Runs convert_file end to end on real files in a temporary folder and checks its answers and what
 * it leaves on disk. The checks cover the early refusals, skipping pictures that would not change,
 * the output pixel cap, naming and folders, name and path limits, reduced JPEG decoding against a
 * full one, the output gate, links and non-regular inputs, jobs racing for one name, and EXIF
 * carried or stripped as exiftool reads it. The fixture's run builds a fresh JobContext for each
 * call, with fixed date and time fields, and registers the source as a job input before
 * converting. Outcomes are compared as the short strings that describe makes of them.
 */
#include "core/src/pipeline/convert/convert_file.h"

#include "core/src/encode/encode.h"
#include "core/src/pipeline/convert/destination.h"
#include "core/src/pipeline/decode/decode.h"
#include "core/src/pipeline/geometry/geometry.h"
#include "core/src/scan/scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#include <barrier>
#include <cmath>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <thread>

#include "core/src/container/tiff.h"
#include "core/src/metadata/test_support.h"
#include "core/src/testing/bytes_test_support.h"
#include "core/src/testing/temp_folder_test_support.h"
#include "core/src/testing/unprivileged_test_support.h"

namespace pixmill {
namespace {

namespace fs = std::filesystem;

// Tests that need files under this folder check that they exist and skip when they don't; the
// exiftool tests fail instead.
const fs::path kTestdata = PIXMILL_TESTDATA_DIR;

// A picture in which each pixel's colour depends on where it is. The default 47x33 is what the
// naming test expects in "{width}x{height}".
Image gradient(std::uint32_t w, std::uint32_t h, bool alpha = false) {
    Image img(w, h);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = img.row(y) + 4 * x;
            // Since x < w, red stays below 255: with w = 47 and x = 46 it is 46*255/47 = 249.
            p[0] = std::uint8_t(x * 255 / (w ? w : 1));
            p[1] = std::uint8_t(y * 255 / (h ? h : 1));
            p[2] = 128;
            // When asked for, alpha cycles every 256 steps along the diagonal; otherwise it is
            // opaque.
            p[3] = alpha ? std::uint8_t((x + y) & 0xff) : 255;
        }
    return img;
}

// TempFolderTest provides |dir|; every source and output of a test lives under it.
class ConvertFileTest : public TempFolderTest {
protected:
    // Encodes a gradient with default settings and no metadata, so the file has no EXIF and no ICC
    // of its own.
    fs::path write_image(const std::string& name, TargetFormat format, std::uint32_t w = 47,
                         std::uint32_t h = 33) {
        Image img = gradient(w, h);
        auto bytes = encode_image(img.view(), format, OutputSettings{}, CarriedMetadata{});
        EXPECT_TRUE(bytes);
        fs::path p = dir / name;
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        return p;
    }
    // Copies testdata into |dir| so that outputs land there and testdata is never touched.
    // copy_file throws when the name is already taken, so each name is copied once per test.
    fs::path copy_in(const fs::path& from, const std::string& name) {
        fs::path p = dir / name;
        fs::copy_file(from, p);
        return p;
    }
    // Each call gets a new context. Names reserved by earlier calls are therefore not remembered,
    // and a second run meets the first one's file only on disk. The fixed date and time make
    // "{date}" expand predictably. A JobItem with no root is a path given directly.
    ConvertOutcome run(const fs::path& path, const ConvertSettings& settings, std::uint64_t seq = 1) {
        JobContext ctx(settings);
        ctx.date = "20261215";
        ctx.time = "101500";
        add_job_source(ctx, path);
        return convert_file(ctx, JobItem{path, std::nullopt}, seq);
    }
};

// A Converted outcome gives only the output's file name. Anything other than Converted or Skipped
// is read as Failed, so tests that expect Cancelled check it with holds_alternative instead.
std::string describe(const ConvertOutcome& o) {
    if (auto* c = std::get_if<Converted>(&o)) return "converted:" + c->output.filename().string();
    if (auto* s = std::get_if<Skipped>(&o)) return "skipped:" + s->message;
    return "failed:" + format_convert_error(std::get<Failed>(o).error);
}

// The cases follow plan_file's order of steps. Recognition goes by content, so an empty ".jpg"
// fails as unsupported. A missing file fails on its first open with the system's text. The
// keep-format refusal comes before the animation check, so an animated GIF under Keep gives the
// keep message, not the animation one.
TEST_F(ConvertFileTest, AnswersOfTheEarlySteps) {
    std::ofstream(dir / "empty.jpg");
    std::ofstream(dir / "text.png") << "not an image at all";
    fs::path gif = kTestdata / "gif" / "animated_loop.gif";
    // Only the GIF is checked; the other testdata files are assumed to exist alongside it.
    if (!fs::exists(gif)) GTEST_SKIP() << "no testdata";
    copy_in(gif, "anim.gif");
    copy_in(kTestdata / "gif" / "static_nontransparent.gif", "still.gif");
    copy_in(kTestdata / "bmp-bmpsuite" / "g" / "rgb24.bmp", "x.bmp");

    auto with_format = [](OutputFormat f) {
        ConvertSettings s;
        s.output.format = f;
        return s;
    };
    // plan_file puts the kind's display name in front of this tail.
    const std::string keep_tail = " での書き出しには対応していません（出力形式を指定してください）";
    struct Case {
        const char* file;
        OutputFormat format;
        std::string want;
    } cases[] = {
        {"empty.jpg", OutputFormat::Png, "failed:対応していない形式です"},
        {"text.png", OutputFormat::Keep, "failed:対応していない形式です"},
        {"missing.png", OutputFormat::Png, "failed:No such file or directory (os error 2)"},
        {"anim.gif", OutputFormat::Keep, "skipped:GIF" + keep_tail},
        {"anim.gif", OutputFormat::Png, "skipped:アニメーション画像には対応していません"},
        {"still.gif", OutputFormat::Keep, "skipped:GIF" + keep_tail},
        {"x.bmp", OutputFormat::Keep, "skipped:BMP" + keep_tail},
        {"still.gif", OutputFormat::Png, "converted:still_converted.png"},
        {"x.bmp", OutputFormat::Webp, "converted:x_converted.webp"},
    };
    // A format other than Keep converts, under the default template that adds "_converted".
    for (const auto& c : cases)
        EXPECT_EQ(describe(run(dir / c.file, with_format(c.format))), c.want) << c.file;
}

// By default the format is kept, nothing is re-encoded, metadata is kept with the ICC profile, and
// the file is eligible to be skipped. A plan equal to the upright header size then skips before
// decoding. Encoder options are not part of eligibility. Re-encoding, stripping GPS or dropping
// the ICC profile each makes the file ineligible. A canvas sets plan.canvas, which unchanged()
// treats as a change.
TEST_F(ConvertFileTest, NothingToChangeIsSkippedUnlessAskedToReencode) {
    fs::path oriented = kTestdata / "jpeg-exif-orientation" / "Landscape_6.jpg";
    if (!fs::exists(oriented)) GTEST_SKIP() << "no testdata";
    copy_in(oriented, "six.jpg");
    write_image("p.png", TargetFormat::Png);
    const std::string nothing = "skipped:変換の必要がありません（形式も寸法も変わりません）";

    struct Case {
        const char* file;
        void (*tweak)(ConvertSettings&);
        std::string want;
    } cases[] = {
        {"six.jpg", [](ConvertSettings&) {}, nothing},
        {"six.jpg", [](ConvertSettings& s) { s.output.format = OutputFormat::Jpeg; }, nothing},
        // Encoder options alone change nothing worth a new file.
        {"six.jpg",
         [](ConvertSettings& s) {
             s.output.jpegQuality = 40;
             s.output.jpegProgressive = true;
         },
         nothing},
        {"six.jpg", [](ConvertSettings& s) { s.output.reencode = true; }, "converted:six_converted.jpg"},
        {"six.jpg", [](ConvertSettings& s) { s.metadata.mode = MetadataMode::StripGps; },
         "converted:six_converted.jpg"},
        {"six.jpg", [](ConvertSettings& s) { s.metadata.keepIcc = false; }, "converted:six_converted.jpg"},
        {"p.png", [](ConvertSettings&) {}, nothing},
        {"p.png",
         [](ConvertSettings& s) {
             // A width equal to the picture's own 47 leaves the plan unchanged, so the file is
             // still skipped.
             s.resize.mode = ResizeMode::Width;
             s.resize.width = 47;
         },
         nothing},
        {"p.png", [](ConvertSettings& s) { s.canvas.mode = CanvasMode::Uniform; },
         "converted:p_converted.png"},
    };
    // Labels a failure with its row, as the cases have no names.
    int row = 0;
    for (const auto& c : cases) {
        ConvertSettings s;
        c.tweak(s);
        auto out = run(dir / c.file, s);
        EXPECT_EQ(describe(out), c.want) << "row " << row++;
        // Removing each output keeps the default name free for the next row, whose expected name
        // depends on it.
        if (auto* conv = std::get_if<Converted>(&out)) fs::remove(conv->output);
    }

    // Re-encoded, the picture is turned upright.
    ConvertSettings s;
    s.output.reencode = true;
    // With re-encode set, the same file is converted instead of skipped.
    auto out = run(dir / "six.jpg", s);
    ASSERT_TRUE(std::holds_alternative<Converted>(out));
    // The decoder applies the EXIF orientation, so the written header holds the upright 1800x1200
    // size.
    auto size = probe_dimensions(std::get<Converted>(out).output, FileKind::Jpeg);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 1800u);
    EXPECT_EQ(size->height, 1200u);
}

// When the header gives no size, plan_file's early test cannot run. decode_file then makes the
// same test on the decoded picture's plan and answers with the same skip.
TEST_F(ConvertFileTest, AvifToAvifIsDecodedThenSkipped) {
    fs::path avif = kTestdata / "avif" / "white_1x1.avif";
    if (!fs::exists(avif)) GTEST_SKIP() << "no testdata";
    copy_in(avif, "w.avif");
    EXPECT_EQ(describe(run(dir / "w.avif", ConvertSettings{})),
              "skipped:変換の必要がありません（形式も寸法も変わりません）");
}

// 20000 x 20001 is 400,020,000 pixels, just over the 400,000,000 cap. planned_memory counts such
// an output as zero pixels, so the reservation does not wait for memory it will never use, and the
// file fails after decoding.
TEST_F(ConvertFileTest, OutputPixelCap) {
    write_image("a.png", TargetFormat::Png);
    ConvertSettings s;
    s.canvas.mode = CanvasMode::Size;
    s.canvas.width = 20000;
    s.canvas.height = 20001;
    EXPECT_EQ(describe(run(dir / "a.png", s)), "failed:書き出す画像が大きすぎます（20000×20001px）");
}

// The first half converts a file onto itself: "{name}" with PNG to PNG gives the source's own
// path, which allowOverwriteSource and Overwrite permit.
TEST_F(ConvertFileTest, BytesAndFoldersOfAConversion) {
    fs::path src = write_image("photo.png", TargetFormat::Png);
    const auto source_size = fs::file_size(src);

    // The file's own source replaced: the input size is the one before the write.
    ConvertSettings s;
    s.naming.template_ = "{name}";
    s.output.reencode = true;
    s.destination.conflict = ConflictPolicy::Overwrite;
    JobContext ctx(s);
    ctx.allowOverwriteSource = true;
    add_job_source(ctx, src);
    auto out = convert_file(ctx, JobItem{src, std::nullopt}, 1);
    ASSERT_TRUE(std::holds_alternative<Converted>(out)) << describe(out);
    const auto& c = std::get<Converted>(out);
    EXPECT_EQ(c.output, src);
    // write_file stats the source before it writes, so inputBytes is the size of the file that was
    // replaced.
    EXPECT_EQ(c.inputBytes, source_size);
    // outputBytes is the size of the encoded bytes, which now fill the source's path.
    EXPECT_EQ(c.outputBytes, fs::file_size(src));

    // Missing folders are made; a taken name under "skip" is left alone.
    ConvertSettings skip;
    // The second half writes WebP into a folder two levels deep that does not exist yet.
    skip.output.format = OutputFormat::Webp;
    skip.destination.mode = DestinationMode::Folder;
    skip.destination.folder = (dir / "made" / "deep").string();
    skip.destination.conflict = ConflictPolicy::Skip;
    skip.naming.template_ = "{name}-{seq}-{width}x{height}-{date}";
    // The seq of 7 is padded to three digits, and the size fields come from the 47x33 picture.
    EXPECT_EQ(describe(run(src, skip, 7)), "converted:photo-007-47x33-20261215.webp");
    // A new context does not know the first run's name, so the file on disk meets the Skip policy.
    EXPECT_EQ(describe(run(src, skip, 7)), "skipped:同じ名前のファイルがあるため、スキップしました");
    EXPECT_TRUE(fs::is_directory(dir / "made" / "deep"));
}

// A name or path the system would refuse fails the file with the system's
// text, before anything is written or kept for the job; the file's other
// problems that came first stay first.
TEST_F(ConvertFileTest, NamesAndPathsTooLongFail) {
    // A 200-byte stem: long but allowed, and each "{name}" repeats it.
    const fs::path src = write_image(std::string(200, 'p') + ".png", TargetFormat::Png);
    const std::string too_long = "failed:" + format_convert_error(ConvertError::io(ENAMETOOLONG));
    ConvertSettings s;
    s.output.format = OutputFormat::Jpeg;
    std::string fields;
    // 550,000 copies of a 200-byte stem would make a name of 110,000,000 bytes, far beyond what
    // the system accepts as a name.
    for (int i = 0; i < 550'000; ++i) fields += "{name}";
    s.naming.template_ = fields;
    EXPECT_EQ(describe(run(src, s)), too_long);
    s.naming.template_ = "{name}{seq}";
    // 200 bytes of stem, "001" and ".jpg" make 207 bytes, within a file name's limit. This output
    // stays and is counted at the end.
    EXPECT_EQ(describe(run(src, s)), "converted:" + std::string(200, 'p') + "001.jpg");

    // A folder deep enough that a name of 200 bytes makes the path too long.
    fs::path deep = dir;
    while (deep.native().size() < 3900) deep /= std::string(200, 'd');
    s.destination.mode = DestinationMode::Folder;
    s.destination.folder = deep.string();
    EXPECT_EQ(describe(run(src, s)), too_long);
    // A blank folder fails as unspecified even with the too-long template, because
    // resolve_destination_dir runs before the name's error is looked at.
    s.destination.folder = "  ";
    s.naming.template_ = fields;
    EXPECT_EQ(describe(run(src, s)), "failed:保存先のフォルダが指定されていません");
    // Only regular files are counted, so any folders made under |deep| on the way do not matter.
    std::size_t files = 0;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
        files += it->is_regular_file();
    EXPECT_EQ(files, 2u) << "the source and the one output";
}

// Waves across both axes: any shift or stretch of the picture shows as a large difference.
Image waves(std::uint32_t w, std::uint32_t h) {
    // Red and green follow sines of different periods on the two axes, and blue ramps across x, so
    // a one-pixel shift shows.
    Image img(w, h);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = img.row(y) + 4 * x;
            p[0] = std::uint8_t(128 + 100 * std::sin(x * 0.125));
            p[1] = std::uint8_t(128 + 100 * std::sin(y * 0.09));
            p[2] = std::uint8_t(x * 255 / w);
            p[3] = 255;
        }
    return img;
}

// A JPEG that shrinks to half its size or less is decoded at a reduced size; what is written
// still has the planned size and orientation and looks like the result of the full decoding.
TEST_F(ConvertFileTest, ShrinkingJpegMatchesTheFullDecoding) {
    // A high quality keeps the source's own loss small next to the tolerances below.
    OutputSettings q95;
    q95.jpegQuality = 95;
    {
        // Odd sizes make sure the reduced sizes are rounded, not halved exactly.
        Image img = waves(1001, 667);
        auto bytes = encode_image(img.view(), TargetFormat::Jpeg, q95, CarriedMetadata{});
        ASSERT_TRUE(bytes);
        std::ofstream(dir / "waves.jpg", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes->data()), std::streamsize(bytes->size()));
    }
    const fs::path orientation = kTestdata / "jpeg-exif-orientation";
    if (!fs::exists(orientation)) GTEST_SKIP() << "no testdata";

    // For waves to 200, the target 200x133 doubled fits in 1001x667, so the plan reduces and asks
    // for at least ceil(250) x ceil(166.25) = 250x167. At 600, doubling gives 1200, which exceeds
    // 1001, so the file decodes in full and must match exactly.
    struct Case {
        fs::path source;
        ResizeMode mode;
        std::uint32_t edge;
        bool crop;  // a 100x100 canvas cut from the middle
        std::uint32_t width, height;
        bool reduced;
        double mean;  // largest mean difference per channel allowed
        int worst;    // and largest difference (the photos have hard edges)
    } cases[] = {
        {dir / "waves.jpg", ResizeMode::LongEdge, 200, false, 200, 133, true, 0.6, 8},
        {dir / "waves.jpg", ResizeMode::LongEdge, 333, false, 333, 222, true, 0.6, 8},
        {dir / "waves.jpg", ResizeMode::LongEdge, 600, false, 600, 400, false, 0, 0},
        {orientation / "Landscape_6.jpg", ResizeMode::LongEdge, 300, false, 300, 200, true, 1.5, 40},
        {orientation / "Landscape_5.jpg", ResizeMode::ShortEdge, 100, true, 100, 100, true, 1.5, 40},
        {orientation / "Landscape_3.jpg", ResizeMode::LongEdge, 700, false, 700, 467, true, 1.5, 80},
        // 1/2 would leave the resampler too little room: 5/8.
        {orientation / "Landscape_3.jpg", ResizeMode::LongEdge, 800, false, 800, 533, true, 1.5, 80},
        {orientation / "Landscape_3.jpg", ResizeMode::LongEdge, 900, false, 900, 600, true, 1.5, 80},
        // More than half the size decodes in full.
        {orientation / "Landscape_3.jpg", ResizeMode::LongEdge, 901, false, 901, 601, false, 0, 0},
    };
    // Every case writes PNG into one folder under Overwrite; the waves cases reuse one output name
    // and replace each other's file.
    for (const auto& c : cases) {
        const std::string what = c.source.filename().string() + " to " + std::to_string(c.edge);
        ConvertSettings s;
        s.resize.mode = c.mode;
        s.resize.edge = c.edge;
        if (c.crop) {
            s.canvas.mode = CanvasMode::Size;
            s.canvas.width = s.canvas.height = 100;
            s.canvas.overflow = CanvasOverflow::Crop;
        }
        s.output.format = OutputFormat::Png;
        s.destination.mode = DestinationMode::Folder;
        s.destination.folder = (dir / "out").string();
        s.destination.conflict = ConflictPolicy::Overwrite;
        auto out = run(c.source, s);
        ASSERT_TRUE(std::holds_alternative<Converted>(out)) << what << ": " << describe(out);
        // The PNG output carries no rotation to apply, so it is read as stored.
        auto written = decode_image(std::get<Converted>(out).output, FileKind::Png, 1);
        ASSERT_TRUE(written) << what;
        ASSERT_EQ(written->image.width(), c.width) << what;
        ASSERT_EQ(written->image.height(), c.height) << what;

        // The reference goes the full way: a full decode with the source's orientation, then the
        // same planning and rendering. Any difference comes from the reduced decode.
        const int orient = read_exif(c.source, FileKind::Jpeg).orientation;
        auto full = decode_image(c.source, FileKind::Jpeg, orient);
        ASSERT_TRUE(full) << what;
        const GeometryPlan plan = plan_geometry(full->image.width(), full->image.height(), s);
        Image reference = render_geometry(std::move(full->image), plan, s);
        double sum = 0;
        int worst = 0;
        // The sizes were asserted equal above, so the byte indices line up.
        for (std::size_t i = 0; i < reference.byte_size(); ++i) {
            const int d = std::abs(int(reference.data()[i]) - int(written->image.data()[i]));
            sum += d;
            worst = std::max(worst, d);
        }
        // A full decode must match byte for byte, showing that it took the same path as the
        // reference.
        if (!c.reduced) {
            EXPECT_EQ(worst, 0) << what;
            continue;
        }
        // Some difference is required, or the reduced path was never taken.
        EXPECT_GT(worst, 0) << what << ": not decoded at a reduced size";
        EXPECT_LT(sum / double(reference.byte_size()), c.mean) << what;
        EXPECT_LT(worst, c.worst) << what;
    }
}

// Quitting while a file is under way: its encode ends, yet nothing is
// written, neither the output nor a temporary file, and a taken name keeps
// its file.
TEST_F(ConvertFileTest, NothingIsWrittenOnceTheGateIsClosed) {
    // Two rounds. With the name free, the gate is closed before converting, so write_file's enter
    // fails. With g.jpg taken under Ask, the prompt closes the gate and answers yes with close's
    // result, so the write is refused only after the name was chosen.
    fs::path src = write_image("g.png", TargetFormat::Png);
    ConvertSettings s;
    s.output.format = OutputFormat::Jpeg;
    s.naming.template_ = "{name}";
    s.destination.conflict = ConflictPolicy::Ask;
    // Each round has its own context and gate.
    for (bool taken : {false, true}) {
        if (taken) std::ofstream(dir / "g.jpg") << "old";
        JobContext ctx(s);
        add_job_source(ctx, src);
        ctx.outputs = std::make_shared<OutputGate>();
        // The gate closes after the name is chosen, before the encode.
        ctx.ask = [&](const fs::path&) { return ctx.outputs->close(std::chrono::milliseconds(0)); };
        if (!taken) {
            // A close with no write under way succeeds at once. The prompt is not reached, as the
            // name is free.
            ASSERT_TRUE(ctx.outputs->close(std::chrono::milliseconds(0)));
        }
        EXPECT_TRUE(std::holds_alternative<Cancelled>(convert_file(ctx, JobItem{src, std::nullopt}, 1)));
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        const std::vector<std::string> left = {"g.jpg", "g.png"};
        // Only the inputs remain, so no temporary file of the refused write was left either.
        EXPECT_EQ(names, taken ? left : std::vector<std::string>{"g.png"});
        if (taken) {
            std::stringstream text;
            text << std::ifstream(dir / "g.jpg").rdbuf();
            EXPECT_EQ(text.str(), "old");
        }
    }
}

// A write under way holds the gate: closing waits for it, and the gate
// refuses every later one.
TEST(OutputGateTest, CloseWaitsForTheWritesUnderWay) {
    // The pass taken here counts as a write under way for the whole first part.
    OutputGate gate;
    auto pass = gate.enter();
    ASSERT_TRUE(pass);
    // close runs on another thread with an hour's deadline, so only the released pass can let it
    // end.
    std::future<bool> closing =
        std::async(std::launch::async, [&] { return gate.close(std::chrono::hours(1)); });
    while (!gate.closed()) std::this_thread::yield();
    EXPECT_FALSE(gate.enter());
    // close is still waiting while the pass is held.
    EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // Assigning an empty pass releases the held one, which lets close return true.
    pass = {};
    EXPECT_TRUE(closing.get());
    EXPECT_FALSE(gate.enter());
}

// The folder keeps read and search rights but has no write right, so making the output inside it
// fails.
TEST_F(ConvertFileTest, UnwritableFolderFailsWithSystemText) {
    fs::path src = write_image("q.png", TargetFormat::Png);
    fs::create_directories(dir / "ro");
    fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    ConvertSettings s;
    s.output.format = OutputFormat::Jpeg;
    s.destination.mode = DestinationMode::Folder;
    s.destination.folder = (dir / "ro").string();
    // The helper's name says it runs the body without privileges. Under those, the folder's mode
    // applies, and the error is the system's own text.
    pixmill::testing::as_unprivileged(
        {dir}, [&] { EXPECT_EQ(describe(run(src, s)), "failed:Permission denied (os error 13)"); });
    // The write right is restored so that the temporary folder can be removed.
    fs::permissions(dir / "ro", fs::perms::owner_all);
}

// The command-line case: b.png converted to b.jpg into a link to its own
// folder must not replace the input b.jpg, under "overwrite" too.
TEST_F(ConvertFileTest, NoOutputReplacesAnotherInputThroughALinkedFolder) {
    // alias is a link to real, so alias/b.jpg is the input real/b.jpg.
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "alias");
    const fs::path png = write_image("real/b.png", TargetFormat::Png, 32, 32);
    const fs::path jpg = write_image("real/b.jpg", TargetFormat::Jpeg, 48, 48);
    ConvertSettings s;
    s.output.format = OutputFormat::Jpeg;
    s.output.reencode = true;
    s.naming.template_ = "{name}";
    s.destination.mode = DestinationMode::Folder;
    s.destination.folder = (dir / "alias").string();
    s.destination.conflict = ConflictPolicy::Overwrite;
    JobContext ctx(s);
    // Both files are job inputs, and no output may replace either of them, whatever the conflict
    // policy.
    add_job_source(ctx, png);
    add_job_source(ctx, jpg);
    // The name b.jpg is an input's, so the PNG gets b_2.jpg.
    EXPECT_EQ(describe(convert_file(ctx, JobItem{png, std::nullopt}, 1)), "converted:b_2.jpg");
    // The JPEG's own name is taken by itself, and b_2.jpg by the first output, which the same
    // context remembers.
    EXPECT_EQ(describe(convert_file(ctx, JobItem{jpg, std::nullopt}, 2)), "converted:b_3.jpg");
    auto size = probe_dimensions(jpg, FileKind::Jpeg);
    ASSERT_TRUE(size);
    // The input JPEG still has its own 48-pixel width.
    EXPECT_EQ(size->width, 48u);
}

// A symbolic link put in place of an input after the scan is not followed,
// neither by the first read nor by any reader after it.
TEST_F(ConvertFileTest, LinksSwappedInAreNotFollowed) {
    // The error matches the one an open that refuses to follow a final link gives.
    fs::path exif_jpeg = kTestdata / "jpeg-exif-orientation" / "Landscape_6.jpg";
    if (!fs::exists(exif_jpeg)) GTEST_SKIP() << "no testdata";
    struct Case {
        FileKind kind;
        fs::path image;
    } cases[] = {
        {FileKind::Jpeg, copy_in(exif_jpeg, "six.jpg")},
        {FileKind::Png, write_image("p.png", TargetFormat::Png)},
        {FileKind::WebP, write_image("w.webp", TargetFormat::Webp)},
        {FileKind::Avif, write_image("a.avif", TargetFormat::Avif)},
        {FileKind::Gif, copy_in(kTestdata / "gif" / "static_nontransparent.gif", "g.gif")},
        {FileKind::Bmp, copy_in(kTestdata / "bmp-bmpsuite" / "g" / "rgb24.bmp", "b.bmp")},
        {FileKind::Tiff, copy_in(kTestdata / "tiff" / "flower-rgb-planar-08.tif", "t.tif")},
    };
    const std::string loop = "Too many levels of symbolic links (os error 40)";
    // Each image gets a link beside it, and the conversion is given the link.
    for (const auto& c : cases) {
        const fs::path link = dir / ("link-" + c.image.filename().string());
        fs::create_symlink(c.image, link);
        SCOPED_TRACE(link.filename().string());
        ConvertSettings s;
        s.output.format = OutputFormat::Png;
        EXPECT_EQ(describe(run(link, s)), "failed:" + loop);

        // Each reader is called directly on the link as well, not only the conversion's first
        // read.
        auto decoded = decode_image(link, c.kind, 1);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(format_convert_error(decoded.error()), loop);
        EXPECT_FALSE(probe_dimensions(link, c.kind));
        EXPECT_FALSE(read_exif(link, c.kind).block);
        // The animation check is tested only for PNG, WebP and GIF, with an empty head.
        if (c.kind == FileKind::Png || c.kind == FileKind::WebP || c.kind == FileKind::Gif) {
            auto animated = is_animated(c.kind, link, {});
            ASSERT_FALSE(animated);
            EXPECT_EQ(format_convert_error(animated.error()), loop);
        }
    }
    // The readers do take the file itself.
    EXPECT_TRUE(read_exif(dir / "six.jpg", FileKind::Jpeg).block);
    EXPECT_TRUE(decode_image(dir / "t.tif", FileKind::Tiff, 1));
}

// A folder between the dropped folder and the file, swapped for a link after the scan, leads
// nowhere else; a link at or above the path the user gave was the user's choice.
TEST_F(ConvertFileTest, FoldersSwappedForLinksAfterTheScanAreNotFollowed) {
    // Each case starts from the folders that the dropped path walks down from. The conversion must
    // refuse a link put in place of a folder below that point. Links at or above the path the user
    // gave are followed.
    const std::string loop = "Too many levels of symbolic links (os error 40)";
    struct Case {
        const char* name;
        const char* dropped;  // as the user gives it
        const char* swapped;  // the folder that becomes a link to "other" after the scan; "" none
        bool converts;
    } cases[] = {
        {"a sub-folder", "real/drop", "real/drop/sub", false},
        {"a folder two below", "real/drop", "real/drop/sub/deep", false},
        {"nothing swapped", "real/drop", "", true},
        {"the dropped folder reached through a link", "alias/drop", "", true},
        {"the file given directly through a link", "alias/drop/sub/deep/a.png", "", true},
    };
    const fs::path image = write_image("a.png", TargetFormat::Png);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // A separate numbered base per case, so one case's swap cannot reach another.
        const fs::path base = dir / std::to_string(i);
        fs::create_directories(base / "real/drop/sub/deep");
        // The copies in "other" sit where a followed link would look: other/deep/a.png if sub is
        // swapped, other/a.png if deep is swapped.
        fs::create_directories(base / "other/deep");
        fs::copy_file(image, base / "real/drop/sub/deep/a.png");
        // What a followed link would find instead: images of the same name.
        fs::copy_file(image, base / "other/a.png");
        fs::copy_file(image, base / "other/deep/a.png");
        // A relative link, resolved from within |base|.
        fs::create_directory_symlink("real", base / "alias");

        std::atomic<bool> cancel{false};
        // The scan records the item together with the folder it was found under. The second
        // argument is true here, as the file lies two folders down.
        const ScanResult scan = scan_inputs({base / c.dropped}, true, cancel);
        ASSERT_EQ(scan.items.size(), 1u);
        const JobItem& item = scan.items[0];
        // The swap comes after the scan, so the item's path still reads as before.
        if (*c.swapped) {
            fs::rename(base / c.swapped, base / "moved");
            fs::create_directory_symlink(base / "other", base / c.swapped);
        }

        ConvertSettings s;
        s.output.format = OutputFormat::Webp;
        s.destination.mode = DestinationMode::Folder;
        s.destination.folder = (base / "out").string();
        JobContext ctx(s);
        add_job_source(ctx, item.path);
        const ConvertOutcome answer = convert_file(ctx, item, 1);
        if (c.converts) {
            EXPECT_EQ(describe(answer), "converted:a_converted.webp");
            continue;
        }
        EXPECT_EQ(describe(answer), "failed:" + loop);
        // The failure comes at the first read, before reserve_output, so no output folder is made.
        EXPECT_FALSE(fs::exists(base / "out"));
        // Every reader of the source refuses the way, not only the conversion's first read.
        const SourcePath source{item.path, item.root};
        auto decoded = decode_image(source, FileKind::Png, 1);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(format_convert_error(decoded.error()), loop);
        EXPECT_FALSE(probe_dimensions(source, FileKind::Png));
        EXPECT_FALSE(is_animated(FileKind::Png, source, {}));
    }
}

// Runs |body| and fails the test when it blocks: a call that blocks never ends, so the deadline
// is generous; |unblock| is then called so that the stuck call can end.
template <class Body, class Unblock>
void within_seconds(Body body, Unblock unblock) {
    // Runs |body| on its own thread, and if the deadline passes, calls |unblock|. get then waits
    // for the thread and rethrows anything it threw.
    auto done = std::async(std::launch::async, body);
    if (done.wait_for(std::chrono::seconds(60)) == std::future_status::timeout) {
        ADD_FAILURE() << "blocked";
        unblock();
    }
    done.get();
}

// Only regular files are converted: a FIFO, socket, device or folder with
// an image name fails at once, given directly or found in a folder.
TEST_F(ConvertFileTest, NonRegularFilesFailAtOnce) {
    // Reading a FIFO can block until a writer appears, and a character device can keep a read
    // going, so these must fail before any read.
    fs::create_directory(dir / "in");
    std::vector<std::string> names = {"fifo.jpg", "sock.png"};
    ASSERT_EQ(mkfifo((dir / "in" / "fifo.jpg").c_str(), 0644), 0);
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock_path = (dir / "in" / "sock.png").string();
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, sock_path.c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A device needs the right to make one; /dev/zero's numbers never end a read.
    if (mknod((dir / "in" / "zero.webp").c_str(), S_IFCHR | 0644, makedev(1, 5)) == 0)
        names.push_back("zero.webp");
    if (mknod((dir / "in" / "loop.tif").c_str(), S_IFBLK | 0644, makedev(7, 0)) == 0)
        names.push_back("loop.tif");
    // A folder named like an image, given directly.
    fs::create_directory(dir / "folder.jpg");

    std::vector<JobItem> items;
    for (const auto& name : names) items.push_back({dir / "in" / name, std::nullopt});
    items.push_back({dir / "folder.jpg", std::nullopt});
    std::atomic<bool> cancel{false};
    // The scan lists all the special files, so each is tried once given directly and once as found
    // in a folder.
    const ScanResult found = scan_inputs({dir / "in"}, false, cancel);
    EXPECT_EQ(found.items.size(), names.size());
    items.insert(items.end(), found.items.begin(), found.items.end());

    ConvertSettings s;
    s.output.format = OutputFormat::Png;
    JobContext ctx(s);
    for (const auto& item : items) {
        SCOPED_TRACE(item.path.string());
        within_seconds(
            [&] {
                EXPECT_EQ(describe(convert_file(ctx, item, 1)),
                          "failed:通常のファイルではないため、読み込めません");
            },
            [&] { close(open((dir / "in" / "fifo.jpg").c_str(), O_WRONLY | O_NONBLOCK)); });
    }
    close(sock);
}

TEST_F(ConvertFileTest, NulInTheDestinationFailsAtOnce) {
    const fs::path src = write_image("a.png", TargetFormat::Png);
    fs::create_directory(dir / "x");
    ConvertSettings s;
    s.output.format = OutputFormat::Webp;
    s.destination.mode = DestinationMode::Folder;
    // An embedded NUL byte inside an otherwise real folder path.
    s.destination.folder = (dir / "x").string() + std::string("\0y", 2);
    EXPECT_EQ(describe(run(src, s)), "failed:file name contained an unexpected NUL byte");
    // The real folder stays empty, so nothing was written at the part before the NUL.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "x"), fs::directory_iterator()), 0);
}

// Two jobs renaming into one folder at once: each file takes the next free
// name when the other job wrote the one it had reserved.
TEST_F(ConvertFileTest, TwoJobsRenamingIntoOneFolderLoseNothing) {
    // The template "x" gives every file of both jobs the one name x.webp. Under the default
    // conflict policy each taken name must give way, without failing.
    constexpr int kFiles = 16;
    std::vector<fs::path> sources;
    for (int i = 0; i < kFiles; ++i)
        sources.push_back(write_image("s" + std::to_string(i) + ".png", TargetFormat::Png, 5, 3));
    ConvertSettings s;
    s.output.format = OutputFormat::Webp;
    s.naming.template_ = "x";
    s.destination.mode = DestinationMode::Folder;
    s.destination.folder = (dir / "out").string();
    std::vector<std::string> results[2];
    auto job = [&](int j) {
        // Each job has its own context, so neither knows the other's reservations except through
        // the folder.
        JobContext ctx(s);
        for (const auto& src : sources) add_job_source(ctx, src);
        std::uint64_t seq = 1;
        for (const auto& src : sources)
            results[j].push_back(describe(convert_file(ctx, JobItem{src, std::nullopt}, seq++)));
    };
    std::thread a(job, 0), b(job, 1);
    a.join();
    b.join();
    for (const auto& r : results)
        for (const auto& line : r) EXPECT_EQ(line.rfind("converted:", 0), 0u) << line;
    // All 32 outputs exist, so no write replaced another.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator()), 2 * kFiles);
}

// The file's bytes as a string, for comparing before and after.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Three runners converting the same files into one folder at once: a file
// that another runner wrote after the reservation gets the policy's decision
// anew, so nothing fails. Among the inputs, s0_converted.webp is the name the
// template gives s0.png: no runner ever replaces it.
TEST_F(ConvertFileTest, RunnersRacingIntoOneFolderFollowTheirPolicy) {
    // The two skip texts: the name was taken under Skip, or the prompt said no under Ask.
    const std::string taken = "skipped:同じ名前のファイルがあるため、スキップしました";
    const std::string declined = "skipped:同じ名前のファイルを上書きしなかったため、スキップしました";
    struct Case {
        const char* name;
        ConflictPolicy policy;
        std::optional<bool> answer;    // the prompt's, when there is one
        const std::string* skip_text;  // a skip this policy may give, or none
    } cases[] = {
        {"overwrite", ConflictPolicy::Overwrite, std::nullopt, nullptr},
        {"rename", ConflictPolicy::Rename, std::nullopt, nullptr},
        {"skip", ConflictPolicy::Skip, std::nullopt, &taken},
        {"ask, yes", ConflictPolicy::Ask, true, nullptr},
        {"ask, no", ConflictPolicy::Ask, false, &declined},
    };
    constexpr int kFiles = 20, kRunners = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder per policy; the outputs go beside their sources inside it.
        const fs::path in = dir / c.name;
        fs::create_directories(in);
        std::vector<fs::path> sources;
        for (int i = 0; i < kFiles; ++i) {
            const std::string name = "s" + std::to_string(i) + ".png";
            // write_image writes under |dir|, so each source is moved into the policy's folder.
            sources.push_back(write_image(name, TargetFormat::Png, 48, 32));
            fs::rename(sources.back(), in / name);
            sources.back() = in / name;
        }
        // An extra input holding the name the default template gives s0.png. All runners register
        // it as a job input.
        sources.push_back(write_image("s0_converted.webp", TargetFormat::Webp, 7, 5));
        fs::rename(sources.back(), in / "s0_converted.webp");
        sources.back() = in / "s0_converted.webp";
        const std::string kept = slurp(sources.back());

        ConvertSettings s;
        s.output.format = OutputFormat::Webp;
        s.destination.conflict = c.policy;
        std::vector<std::string> results[kRunners];
        // The runners take each file together, so that all of them find its name free.
        std::barrier step(kRunners);
        auto runner = [&](int r) {
            JobContext ctx(s);
            // The prompt answers the same for every name, as the case gives.
            if (c.answer) ctx.ask = [&](const fs::path&) { return *c.answer; };
            for (const auto& src : sources) add_job_source(ctx, src);
            std::uint64_t seq = 1;
            for (int i = 0; i < kFiles; ++i) {
                // The runners start each file together, so that all of them find its name free.
                step.arrive_and_wait();
                results[r].push_back(describe(convert_file(ctx, JobItem{sources[i], std::nullopt}, seq++)));
            }
        };
        std::vector<std::thread> threads;
        for (int r = 0; r < kRunners; ++r) threads.emplace_back(runner, r);
        for (auto& t : threads) t.join();

        for (const auto& lines : results)
            for (const auto& line : lines) {
                const bool skip_ok = c.skip_text && line == *c.skip_text;
                // A skip is allowed only under the policies that can give one.
                EXPECT_TRUE(line.rfind("converted:", 0) == 0 || skip_ok) << line;
            }
        EXPECT_EQ(slurp(in / "s0_converted.webp"), kept) << "another input was replaced";
        // From 1: s0.png's default name belongs to an input, so its output is under another name.
        for (int i = 1; i < kFiles; ++i) {
            const fs::path out = in / ("s" + std::to_string(i) + "_converted.webp");
            ASSERT_TRUE(fs::exists(out)) << out;
            EXPECT_TRUE(decode_image(out, FileKind::WebP, 1)) << out;
        }
        // Files with this prefix would be temporary files from an interrupted write.
        for (const auto& e : fs::directory_iterator(in))
            EXPECT_NE(e.path().filename().string().rfind(".pixmill-", 0), 0u) << "left behind: " << e.path();
    }
}

// exiftool's EXIF tags of |file|, one "[group] name: value" a line.
std::vector<std::string> exif_tags(const fs::path& file) {
    // -G1 labels each tag with its directory, -a keeps repeated tags, -s gives short names, and -n
    // gives numbers in place of readable values.
    const auto result = testing::run_command("exiftool -G1 -a -s -n -exif:all " + testing::quoted(file));
    std::vector<std::string> lines;
    std::istringstream in(result.output);
    // exiftool counts the thumbnail's offset from the start of the file.
    for (std::string line; std::getline(in, line);)
        if (line.find("ThumbnailOffset") == std::string::npos) lines.push_back(line);
    return lines;
}

// A camera file whose GPS latitude and Exif user comment point past the EXIF
// block, as some cameras write them: the output keeps everything else of the
// block (make, model, dates, the rest of GPS), and "stripGps" still removes
// every GPS tag.
TEST_F(ConvertFileTest, EntriesPointingOutsideTheExifBlockLoseNothingElse) {
    // Uses one camera file from testdata and requires exiftool.
    ASSERT_TRUE(testing::have_tool("exiftool")) << "exiftool (libimage-exiftool-perl) is needed";
    Bytes jpeg = testing::read_file(kTestdata / "jpeg-exif-camera" / "DSCN0010.jpg");
    const auto segment = testing::find_jpeg_exif(jpeg);
    ASSERT_TRUE(segment);
    {
        // The span views the JPEG's own bytes, so set_le edits |jpeg| in place.
        const std::span<std::uint8_t> block(jpeg.data() + segment->offset, segment->size);
        TiffBlockSource source(block);
        auto tiff = TiffReader::open(source, false);
        ASSERT_TRUE(tiff);
        const auto ifd0 = tiff->directory(tiff->first_directory());
        ASSERT_TRUE(ifd0);
        // Follows a pointer tag from IFD0 to its side directory and moves one entry's value to
        // 1000 bytes past the block's end.
        auto point_outside = [&](std::uint16_t pointer, std::uint16_t tag) {
            const TiffEntry* at = ifd0->find(pointer);
            ASSERT_TRUE(at);
            const auto sub = tiff->directory(tiff->value_offset(*at));
            ASSERT_TRUE(sub);
            const TiffEntry* entry = sub->find(tag);
            ASSERT_TRUE(entry);
            // The value must be larger than four bytes, so the entry's last field holds an offset
            // rather than the value itself.
            ASSERT_GT(tiff->value_bytes(*entry), 4u);
            const std::uint32_t outside = std::uint32_t(block.size()) + 1000;
            // An entry is 12 bytes: tag, type, count, then the value or its offset at byte 8.
            testing::set_le(block, entry->at + 8, outside, 4);  // "II"
        };
        point_outside(0x8825, 0x0002);  // GPSLatitude
        point_outside(0x8769, 0x9286);  // UserComment
    }
    const fs::path source = dir / "camera.jpg";
    testing::write_file(source, jpeg);
    const auto before = exif_tags(source);
    auto has = [](const std::vector<std::string>& lines, const std::string& text) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    ASSERT_TRUE(has(before, "[IFD0]          Make"));
    ASSERT_TRUE(has(before, "[GPS]           GPSLongitude "));
    // exiftool itself cannot read the moved latitude, so it is absent from |before| too.
    ASSERT_FALSE(has(before, "GPSLatitude "));  // exiftool warns and leaves it out

    // Under Keep every tag exiftool read must come through. Under StripGps every one but the [GPS]
    // group must.
    for (const MetadataMode mode : {MetadataMode::Keep, MetadataMode::StripGps}) {
        SCOPED_TRACE(int(mode));
        ConvertSettings s;
        s.output.format = OutputFormat::Png;
        s.metadata.mode = mode;
        // Separate names, so the second mode does not meet the first mode's output.
        s.naming.template_ = mode == MetadataMode::Keep ? "keep" : "strip";
        const ConvertOutcome out = run(source, s);
        ASSERT_TRUE(std::holds_alternative<Converted>(out)) << describe(out);
        const auto after = exif_tags(std::get<Converted>(out).output);
        std::vector<std::string> expected;
        for (const auto& line : before)
            if (!(mode == MetadataMode::StripGps && line.rfind("[GPS]", 0) == 0)) expected.push_back(line);
        // Listing missing and extra tags in the message shows which tags differ, instead of a bare
        // mismatch.
        std::string missing, extra;
        for (const auto& line : expected)
            if (std::find(after.begin(), after.end(), line) == after.end()) missing += line + "\n";
        for (const auto& line : after)
            if (std::find(expected.begin(), expected.end(), line) == expected.end()) extra += line + "\n";
        EXPECT_EQ(missing, "");
        EXPECT_EQ(extra, "");
        EXPECT_TRUE(has(after, "[ExifIFD]       DateTimeOriginal"));
    }
}

// A little-endian EXIF block written at fixed offsets.
struct ExifBlock {
    // A zero-filled block of fixed size whose header says little-endian, with the first directory
    // at offset 8.
    Bytes b;
    explicit ExifBlock(std::size_t size) : b(size, 0) {
        std::memcpy(b.data(), "II*\0", 4);
        put32(4, 8);
    }
    void put16(std::size_t at, std::uint16_t v) { put_tiff_u16(b, ByteOrder::Little, at, v); }
    // A 32-bit value is stored as two 16-bit halves, the low half first.
    void put32(std::size_t at, std::uint32_t v) {
        put16(at, std::uint16_t(v));
        put16(at + 2, std::uint16_t(v >> 16));
    }
    void bytes(std::size_t at, std::string_view text) {
        std::memcpy(b.data() + at, text.data(), text.size());
    }
    struct Entry {
        std::uint16_t tag, type;
        std::uint32_t count, value;
    };
    // The count comes first, then 12-byte entries, then the next directory's offset. For 3 entries
    // at 8, the entries take 10 to 45 and the next offset lies at 46.
    void directory(std::size_t at, const std::vector<Entry>& entries, std::uint32_t next = 0) {
        put16(at, std::uint16_t(entries.size()));
        for (const Entry& e : entries) {
            put16(at + 2, e.tag), put16(at + 4, e.type), put32(at + 6, e.count), put32(at + 10, e.value);
            at += 12;
        }
        put32(at + 2, next);
    }
};

// Location data that must not reach an output under "stripGps": the text of GPSMapDatum and the
// latitude's rationals.
constexpr std::string_view kGpsMarker = "PIXMILL-GPS-MARKER";
// The latitude's 24 bytes, the size of three rationals, written at 400 and searched for in the
// outputs as they stand.
const Bytes kLatitude = {41, 0, 0, 0, 1,    0,    0,    0, 24,   0,    0,    0,
                         1,  0, 0, 0, 0x87, 0xD6, 0x12, 0, 0x40, 0x42, 0x0F, 0};

// True when |needle|'s bytes appear in a row anywhere in |haystack|.
bool contains(const Bytes& haystack, ByteSpan needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// IFD0 at 8 (make, orientation, the Exif pointer, |ifd0_more|; next |next|), the Exif IFD at
// 120 (its date), and a GPS IFD at |gps| holding the latitude (at 400) and the map datum (at 440).
ExifBlock camera_block(std::size_t size, std::vector<ExifBlock::Entry> ifd0_more, std::uint32_t gps,
                       std::uint32_t next = 0, std::uint32_t latitude_count = 3) {
    // With one more pointer in IFD0, its next offset lies at 58, clear of the Exif IFD at 120, the
    // make at 200, the date at 220 and the GPS IFD at 300.
    ExifBlock e(size);
    std::vector<ExifBlock::Entry> ifd0 = {{0x010F, 2, 8, 200}, {0x0112, 3, 1, 6}, {0x8769, 4, 1, 120}};
    ifd0.insert(ifd0.end(), ifd0_more.begin(), ifd0_more.end());
    e.directory(8, ifd0, next);
    e.directory(120, {{0x9003, 2, 20, 220}});
    e.bytes(200, std::string_view("Pixmill\0", 8));
    e.bytes(220, std::string_view("2026:12:16 10:00:00\0", 20));
    // The datum declares 24 bytes, although only the 18-byte marker is written there.
    e.directory(gps, {{0x0001, 2, 2, 'N'}, {0x0002, 5, latitude_count, 400}, {0x0012, 2, 24, 440}});
    // A block cut shorter than 424 bytes keeps only part of the latitude.
    std::memcpy(e.b.data() + 400, kLatitude.data(), std::min<std::size_t>(24, size - 400));
    // A block of 452 bytes keeps just 12 marker bytes, and the datum's declared 24 bytes then run
    // past its end.
    if (size > 440) e.bytes(440, std::string(kGpsMarker).substr(0, std::min<std::size_t>(18, size - 440)));
    return e;
}

Bytes jpeg_with_exif(Bytes jpeg, const Bytes& block) {
    // The APP1 segment's 10-byte start is the marker, the length and the 6-byte "Exif" identifier.
    // The length counts its own two bytes and the identifier, but not the marker.
    Bytes segment(10 + block.size());
    // A 480-byte block gives a length of 488 = 0x01E8, stored as 0x01 then 0xE8.
    const std::size_t length = block.size() + 8;
    std::memcpy(segment.data(), "\xFF\xE1\0\0Exif\0\0", 10);
    segment[2] = std::uint8_t(length >> 8);
    segment[3] = std::uint8_t(length);
    std::copy(block.begin(), block.end(), segment.begin() + 10);
    // Inserted right after the 2-byte start-of-image marker.
    jpeg.insert(jpeg.begin() + 2, segment.begin(), segment.end());
    return jpeg;
}

// "stripGps" leaves no byte of any GPS directory or value in a JPEG, PNG or WebP output, whatever
// the block's shape; where the GPS data cannot be told from the rest the block is dropped with a
// warning. "keep" carries every shape as it is.
TEST_F(ConvertFileTest, StripGpsLeavesNoLocationWhateverTheBlocksShape) {
    ASSERT_TRUE(testing::have_tool("exiftool")) << "exiftool (libimage-exiftool-perl) is needed";
    const char* kDropped = "GPS情報を取り除けないためEXIFを引き継げませんでした";
    // A GPS pointer to the directory that camera_block writes at 300.
    const ExifBlock::Entry gps_pointer{0x8825, 4, 1, 300};
    struct Case {
        const char* name;
        Bytes block;
        bool carried;  // under "stripGps"
    } cases[] = {
        {"plain", camera_block(480, {gps_pointer}, 300).b, true},
        {"two pointers",
         [&] {
             // A second GPS pointer leads to another directory that shares the latitude and the
             // datum.
             auto e = camera_block(480, {gps_pointer, {0x8825, 4, 1, 350}}, 300);
             e.directory(350, {{0x0002, 5, 3, 400}, {0x0012, 2, 24, 440}});
             return e.b;
         }(),
         true},
        {"pointer typed SLONG", camera_block(480, {{0x8825, 9, 1, 300}}, 300).b, true},
        {"pointer typed SHORT", camera_block(480, {{0x8825, 3, 1, 300}}, 300).b, true},
        {"map datum past the end", camera_block(452, {gps_pointer}, 300).b, true},
        {"latitude of 0x20000000 rationals", camera_block(480, {gps_pointer}, 300, 0, 0x20000000).b, true},
        {"GPS in IFD1",
         [&] {
             // IFD0's next offset is 60, and the GPS pointer sits in that second directory.
             auto e = camera_block(480, {}, 300, 60);
             e.directory(60, {gps_pointer});
             return e.b;
         }(),
         true},
        {"GPS IFD over the Exif IFD", camera_block(480, {{0x8825, 4, 1, 116}}, 300).b, false},
        {"GPS pointer at IFD0", camera_block(480, {{0x8825, 4, 1, 8}}, 300).b, false},
    };
    const fs::path plain = write_image("plain.jpg", TargetFormat::Jpeg);
    const Bytes plain_jpeg = testing::read_file(plain);
    int n = 0;
    for (const Case& c : cases) {
        // Each case is a new JPEG: the plain picture with the case's block inserted.
        const fs::path source = dir / (std::to_string(++n) + ".jpg");
        testing::write_file(source, jpeg_with_exif(plain_jpeg, c.block));
        for (const OutputFormat format : {OutputFormat::Jpeg, OutputFormat::Png, OutputFormat::Webp}) {
            for (const MetadataMode mode : {MetadataMode::Keep, MetadataMode::StripGps}) {
                SCOPED_TRACE(std::string(c.name) + ", format " + std::to_string(int(format)) + ", mode " +
                             std::to_string(int(mode)));
                ConvertSettings s;
                s.output.format = format;
                s.output.reencode = true;
                s.metadata.mode = mode;
                // The name carries the format and mode, so no two outputs of a case meet.
                s.naming.template_ = "{name}_" + std::to_string(int(format)) + std::to_string(int(mode));
                const ConvertOutcome out = run(source, s);
                ASSERT_TRUE(std::holds_alternative<Converted>(out)) << describe(out);
                const Converted& converted = std::get<Converted>(out);
                const Bytes bytes = testing::read_file(converted.output);
                const auto tags = exif_tags(converted.output);
                auto has = [&](const std::string& text) {
                    return std::any_of(tags.begin(), tags.end(), [&](const std::string& l) {
                        return l.find(text) != std::string::npos;
                    });
                };
                // Under Keep the block always comes through. Under StripGps it does only when the
                // GPS data could be told apart.
                const bool carried = mode == MetadataMode::Keep || c.carried;
                EXPECT_EQ(has(": Pixmill"), carried);
                EXPECT_EQ(has("DateTimeOriginal"), carried);
                // The map datum's first 12 bytes lie within every block.
                const ByteSpan datum(reinterpret_cast<const std::uint8_t*>(kGpsMarker.data()), 12);
                const bool marker_left = contains(bytes, datum) || contains(bytes, kLatitude);
                if (mode == MetadataMode::Keep) {
                    EXPECT_TRUE(marker_left);
                    EXPECT_TRUE(converted.warnings.empty());
                } else {
                    EXPECT_FALSE(marker_left);
                    EXPECT_FALSE(has("[GPS]")) << ::testing::PrintToString(tags);
                    // A block that is dropped gives exactly one warning, and a carried one gives
                    // none.
                    EXPECT_EQ(converted.warnings,
                              c.carried ? std::vector<std::string>{} : std::vector<std::string>{kDropped});
                }
            }
        }
    }
}

// exiftool's tags of |file| but the orientation, which the conversion resets.
std::vector<std::string> tags_but_orientation(const fs::path& file) {
    // The conversion resets the orientation, so that tag alone may differ.
    std::vector<std::string> lines = exif_tags(file);
    std::erase_if(lines, [](const std::string& l) { return l.find(" Orientation ") != std::string::npos; });
    return lines;
}

// One odd side directory of a camera's block (Exif, GPS, Interoperability, IFD1) leaves the
// block to be carried as the camera wrote it.
TEST_F(ConvertFileTest, OddSideDirectoriesOfACameraBlockAreCarried) {
    ASSERT_TRUE(testing::have_tool("exiftool")) << "exiftool (libimage-exiftool-perl) is needed";
    const Bytes camera = testing::read_file(kTestdata / "jpeg-exif-camera" / "DSCN0010.jpg");
    const auto segment = testing::find_jpeg_exif(camera);
    ASSERT_TRUE(segment);
    // Patches |bytes| bytes at |field| of the entry |tag| (|tag| 0: the count) of the directory
    // that |path| of pointer tags leads to from IFD0 (0: the next, IFD1).
    auto mutate = [&](Bytes jpeg, std::vector<std::uint16_t> path, std::uint16_t tag, std::size_t field,
                      std::uint32_t value, unsigned bytes) {
        const std::span<std::uint8_t> block(jpeg.data() + segment->offset, segment->size);
        TiffBlockSource source(block);
        auto tiff = TiffReader::open(source, false);
        EXPECT_TRUE(tiff);
        std::uint64_t at = tiff->first_directory();
        for (const std::uint16_t pointer : path) {
            const auto directory = tiff->directory(at);
            EXPECT_TRUE(directory);
            if (pointer == 0) {
                at = directory->next.value_or(0);
            } else {
                const TiffEntry* entry = directory->find(pointer);
                EXPECT_TRUE(entry);
                at = tiff->value_offset(*entry);
            }
        }
        const auto directory = tiff->directory(at);
        EXPECT_TRUE(directory);
        const TiffEntry* entry = tag ? directory->find(tag) : nullptr;
        EXPECT_TRUE(entry || !tag);
        const std::size_t where = entry ? std::size_t(entry->at) + field : std::size_t(at);
        testing::set_le(block, where, value, int(bytes));  // "II"
        return jpeg;
    };
    // 1000 bytes past the end of the EXIF block.
    const std::uint32_t outside = std::uint32_t(segment->size) + 1000;
    struct Case {
        const char* name;
        Bytes file;
        bool carried_without_gps;  // under "stripGps"
    } cases[] = {
        {"GPS pointer typed SLONG", mutate(camera, {}, 0x8825, 2, 9, 2), true},
        {"Interoperability pointer outside the block", mutate(camera, {0x8769}, 0xA005, 8, outside, 4), true},
        {"IFD1 thumbnail offsets typed IFD, outside the block",
         mutate(mutate(camera, {0}, 0x0201, 2, 13, 2), {0}, 0x0201, 4, 1000000, 4), true},
        // Where its values lie is unknown.
        {"GPS directory's count beyond the block", mutate(camera, {0x8825}, 0, 0, 0xFFFF, 2), false},
        {"empty GPS directory", mutate(camera, {0x8825}, 0, 0, 0, 2), true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path source = dir / (std::to_string(++n) + ".jpg");
        testing::write_file(source, c.file);
        const auto before = tags_but_orientation(source);
        // At least 20 tags, so that an empty read on both sides cannot pass.
        ASSERT_GE(before.size(), 20u);
        ConvertSettings s;
        s.output.reencode = true;
        const ConvertOutcome out = run(source, s);
        ASSERT_TRUE(std::holds_alternative<Converted>(out)) << describe(out);
        // Under Keep the output holds every tag of the source.
        EXPECT_EQ(tags_but_orientation(std::get<Converted>(out).output), before);

        s.metadata.mode = MetadataMode::StripGps;
        s.naming.template_ = "{name}_strip";
        const ConvertOutcome stripped = run(source, s);
        ASSERT_TRUE(std::holds_alternative<Converted>(stripped)) << describe(stripped);
        std::vector<std::string> expected;
        // A block whose GPS data cannot be told apart is dropped entirely, so nothing is expected.
        if (c.carried_without_gps)
            std::copy_if(before.begin(), before.end(), std::back_inserter(expected),
                         [](const std::string& l) { return l.rfind("[GPS]", 0) != 0; });
        EXPECT_EQ(tags_but_orientation(std::get<Converted>(stripped).output), expected);
    }
}

// Every camera file whose EXIF exiftool reads keeps it through a conversion with "keep".
TEST_F(ConvertFileTest, CameraFilesKeepTheirExif) {
    ASSERT_TRUE(testing::have_tool("exiftool")) << "exiftool (libimage-exiftool-perl) is needed";
    // Three HEIF files and a PNG with its EXIF stored after the image data, along with every JPEG
    // in the camera folder.
    std::vector<fs::path> files = {kTestdata / "heif" / "iPhone11ProMax_IMG_5195.HEIC",
                                   kTestdata / "heif" / "iPhone13ProMax_irot270_exif6.HEIC",
                                   kTestdata / "heif" / "HMD_Nokia_8.3_5G_irot270_exif1.heif",
                                   kTestdata / "png-metadata" / "paris_icc_exif_xmp_at_end.png"};
    for (const auto& e : fs::directory_iterator(kTestdata / "jpeg-exif-camera"))
        if (e.path().extension() == ".jpg") files.push_back(e.path());
    // Sorted, so each file gets the same numbered name on every run.
    std::sort(files.begin(), files.end());
    int n = 0;
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.filename().string());
        const auto before = tags_but_orientation(file);
        // Files in which exiftool finds no EXIF are skipped and not counted.
        if (before.empty()) continue;
        ConvertSettings s;
        // Nothing writes HEIF.
        s.output.format = file.extension() == ".jpg" || file.extension() == ".png" ? OutputFormat::Keep
                                                                                   : OutputFormat::Jpeg;
        s.output.reencode = true;
        // A number as the template, so outputs that would share a stem do not meet.
        s.naming.template_ = std::to_string(++n);
        // A copy, so that the output lands in the test's folder.
        const ConvertOutcome out = run(copy_in(file, file.filename().string()), s);
        ASSERT_TRUE(std::holds_alternative<Converted>(out)) << describe(out);
        EXPECT_EQ(tags_but_orientation(std::get<Converted>(out).output), before);
    }
    // At least 12 files must have been converted, so a near-empty testdata folder fails.
    EXPECT_GE(n, 12);
}

}  // namespace
}  // namespace pixmill
