#include "pipeline/convert/convert_file.h"

#include "encode/encode.h"
#include "pipeline/convert/destination.h"
#include "pipeline/decode/decode.h"

#include <fstream>
#include <gtest/gtest.h>

#include "base/temp_folder_test_support.h"
#include <sys/stat.h>

namespace pixmill {
namespace {

namespace fs = std::filesystem;

const fs::path kTestdata = PIXMILL_TESTDATA_DIR;

Image gradient(std::uint32_t w, std::uint32_t h, bool alpha = false) {
    Image img(w, h);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = img.row(y) + 4 * x;
            p[0] = std::uint8_t(x * 255 / (w ? w : 1));
            p[1] = std::uint8_t(y * 255 / (h ? h : 1));
            p[2] = 128;
            p[3] = alpha ? std::uint8_t((x + y) & 0xff) : 255;
        }
    return img;
}

class ConvertFileTest : public TempFolderTest {
protected:

    fs::path write_image(const std::string& name, TargetFormat format, std::uint32_t w = 47, std::uint32_t h = 33) {
        Image img = gradient(w, h);
        auto bytes = encode_image(img.view(), format, OutputSettings{}, CarriedMetadata{});
        EXPECT_TRUE(bytes);
        fs::path p = dir / name;
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        return p;
    }
    fs::path copy_in(const fs::path& from, const std::string& name) {
        fs::path p = dir / name;
        fs::copy_file(from, p);
        return p;
    }
    ConvertOutcome run(const fs::path& path, const ConvertSettings& settings, std::uint64_t seq = 1) {
        JobContext ctx(settings);
        ctx.date = "20261215";
        ctx.time = "101500";
        ctx.sourceKeys.insert(path_key(path));
        return convert_file(ctx, JobItem{path, std::nullopt}, seq);
    }
};

std::string describe(const ConvertOutcome& o) {
    if (auto* c = std::get_if<Converted>(&o)) return "converted:" + c->output.filename().string();
    if (auto* s = std::get_if<Skipped>(&o)) return "skipped:" + s->message;
    return "failed:" + format_convert_error(std::get<Failed>(o).error);
}

TEST_F(ConvertFileTest, AnswersOfTheEarlySteps) {
    std::ofstream(dir / "empty.jpg");
    std::ofstream(dir / "text.png") << "not an image at all";
    fs::path gif = kTestdata / "gif" / "animated_loop.gif";
    if (!fs::exists(gif)) GTEST_SKIP() << "no testdata";
    copy_in(gif, "anim.gif");
    copy_in(kTestdata / "gif" / "static_nontransparent.gif", "still.gif");
    copy_in(kTestdata / "bmp-bmpsuite" / "g" / "rgb24.bmp", "x.bmp");

    auto with_format = [](OutputFormat f) {
        ConvertSettings s;
        s.output.format = f;
        return s;
    };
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
    for (const auto& c : cases) EXPECT_EQ(describe(run(dir / c.file, with_format(c.format))), c.want) << c.file;
}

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
        {"six.jpg", [](ConvertSettings& s) { s.output.jpegQuality = 40; s.output.jpegProgressive = true; }, nothing},
        {"six.jpg", [](ConvertSettings& s) { s.output.reencode = true; }, "converted:six_converted.jpg"},
        {"six.jpg", [](ConvertSettings& s) { s.metadata.mode = MetadataMode::StripGps; }, "converted:six_converted.jpg"},
        {"six.jpg", [](ConvertSettings& s) { s.metadata.keepIcc = false; }, "converted:six_converted.jpg"},
        {"p.png", [](ConvertSettings&) {}, nothing},
        {"p.png", [](ConvertSettings& s) { s.resize.mode = ResizeMode::Width; s.resize.width = 47; }, nothing},
        {"p.png", [](ConvertSettings& s) { s.canvas.mode = CanvasMode::Uniform; }, "converted:p_converted.png"},
    };
    int row = 0;
    for (const auto& c : cases) {
        ConvertSettings s;
        c.tweak(s);
        auto out = run(dir / c.file, s);
        EXPECT_EQ(describe(out), c.want) << "row " << row++;
        if (auto* conv = std::get_if<Converted>(&out)) fs::remove(conv->output);
    }

    // Re-encoded, the picture is turned upright.
    ConvertSettings s;
    s.output.reencode = true;
    auto out = run(dir / "six.jpg", s);
    ASSERT_TRUE(std::holds_alternative<Converted>(out));
    auto size = probe_dimensions(std::get<Converted>(out).output, FileKind::Jpeg);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 1800u);
    EXPECT_EQ(size->height, 1200u);
}

TEST_F(ConvertFileTest, AvifToAvifIsDecodedThenSkipped) {
    fs::path avif = kTestdata / "avif" / "white_1x1.avif";
    if (!fs::exists(avif)) GTEST_SKIP() << "no testdata";
    copy_in(avif, "w.avif");
    EXPECT_EQ(describe(run(dir / "w.avif", ConvertSettings{})),
              "skipped:変換の必要がありません（形式も寸法も変わりません）");
}

TEST_F(ConvertFileTest, OutputPixelCap) {
    write_image("a.png", TargetFormat::Png);
    ConvertSettings s;
    s.canvas.mode = CanvasMode::Size;
    s.canvas.width = 20000;
    s.canvas.height = 20001;
    EXPECT_EQ(describe(run(dir / "a.png", s)), "failed:書き出す画像が大きすぎます（20000×20001px）");
}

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
    ctx.sourceKeys.insert(path_key(src));
    auto out = convert_file(ctx, JobItem{src, std::nullopt}, 1);
    ASSERT_TRUE(std::holds_alternative<Converted>(out)) << describe(out);
    const auto& c = std::get<Converted>(out);
    EXPECT_EQ(c.output, src);
    EXPECT_EQ(c.inputBytes, source_size);
    EXPECT_EQ(c.outputBytes, fs::file_size(src));

    // Missing folders are made; a taken name under "skip" is left alone.
    ConvertSettings skip;
    skip.output.format = OutputFormat::Webp;
    skip.destination.mode = DestinationMode::Folder;
    skip.destination.folder = (dir / "made" / "deep").string();
    skip.destination.conflict = ConflictPolicy::Skip;
    skip.naming.template_ = "{name}-{seq}-{width}x{height}-{date}";
    EXPECT_EQ(describe(run(src, skip, 7)), "converted:photo-007-47x33-20261215.webp");
    EXPECT_EQ(describe(run(src, skip, 7)), "skipped:同じ名前のファイルがあるため、スキップしました");
    EXPECT_TRUE(fs::is_directory(dir / "made" / "deep"));
}

TEST_F(ConvertFileTest, UnwritableFolderFailsWithSystemText) {
    if (geteuid() == 0) GTEST_SKIP() << "root writes everywhere";
    fs::path src = write_image("q.png", TargetFormat::Png);
    fs::create_directories(dir / "ro");
    fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    ConvertSettings s;
    s.output.format = OutputFormat::Jpeg;
    s.destination.mode = DestinationMode::Folder;
    s.destination.folder = (dir / "ro").string();
    EXPECT_EQ(describe(run(src, s)), "failed:Permission denied (os error 13)");
    fs::permissions(dir / "ro", fs::perms::owner_all);
}

}  // namespace
}  // namespace pixmill
