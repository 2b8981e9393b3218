// The command-line contract of pixmill-run: its help and version, the usage
// errors, and an exit status a script can act on.

#include "core/src/encode/encode.h"
#include "core/src/testing/temp_folder_test_support.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <fstream>
#include <sstream>

namespace pixmill {
namespace {

namespace fs = std::filesystem;

// What one run left behind: the exit status, or -1 when the process did not exit normally (a
// signal, say), and the whole text of both streams.
struct Ran {
    int status = -1;
    std::string out, err;
};

// Single-quotes |s| for the shell, and each quote inside becomes '\'' (close, escaped quote,
// reopen), so it's turns into 'it'\''s'.
std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class PixmillRun : public TempFolderTest {
protected:
    // Runs the built program through the shell with every argument quoted and both streams sent to
    // files in the test folder, then reads them back; each run overwrites the files of the run
    // before.
    Ran run(const std::vector<std::string>& args) {
        std::string command = quoted(PIXMILL_RUN);
        for (const auto& a : args) command += " " + quoted(a);
        command += " >" + quoted((dir / "stdout").string()) + " 2>" + quoted((dir / "stderr").string());
        Ran r;
        const int raw = std::system(command.c_str());
        // A run killed by a signal has no exit status, so it shows as -1 and no expected status
        // matches it.
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        r.out = read_all(dir / "stdout");
        r.err = read_all(dir / "stderr");
        return r;
    }

    std::string write(const std::string& name, const std::string& bytes) {
        std::ofstream(dir / name, std::ios::binary) << bytes;
        return (dir / name).string();
    }

    // Writes a 7x5 PNG of varied bytes (four per pixel, each x*9+y cut to a byte) under |name| and
    // returns its path.
    std::string png(const std::string& name) {
        Image img(7, 5);
        for (std::uint32_t y = 0; y < img.height(); ++y)
            for (std::uint32_t x = 0; x < img.width() * 4; ++x) img.row(y)[x] = std::uint8_t(x * 9 + y);
        auto bytes = encode_image(img.view(), TargetFormat::Png, OutputSettings{}, CarriedMetadata{});
        EXPECT_TRUE(bytes);
        return write(name, std::string(bytes->begin(), bytes->end()));
    }
};

TEST_F(PixmillRun, HelpVersionAndUsageErrors) {
    const std::string missing = (dir / "missing.json").string();
    // Well-formed JSON whose "parallel" holds text, so the options parse but cannot be read as
    // JobOptions.
    const std::string invalid = write("invalid.json", R"({"parallel": "four"})");
    const std::string some = png("a.png");
    // Sparse: larger than any options file may be, without the disk space.
    const std::string huge = write("huge.json", "{}");
    // 1 GiB, far past the 32 MiB the help text allows, without using the disk space.
    fs::resize_file(huge, std::uintmax_t(1) << 30);
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* out;  // a text standard output must hold; "" for none at all
        const char* err;  // likewise for standard error
    } cases[] = {
        {{"--help"}, 0, "usage: pixmill-run", ""},
        {{"-h"}, 0, "Exit status:", ""},
        {{some, "--help"}, 0, "usage: pixmill-run", ""},
        {{"--version"}, 0, "pixmill-run 0.1.0\n", ""},
        {{}, 2, "", "no paths given"},
        {{"--ask", "yes"}, 2, "", "no paths given"},
        {{"--bogus", some}, 2, "", "unknown option --bogus"},
        {{some, "-x"}, 2, "", "unknown option -x"},
        {{some, "--options"}, 2, "", "--options needs a value"},
        {{"--ask", "maybe", some}, 2, "", "--ask takes yes or no"},
        {{"--options", missing, some}, 2, "", "cannot read options file"},
        {{"--options", dir.string(), some}, 2, "", "cannot read options file"},
        {{"--options", invalid, some}, 2, "", "invalid options file"},
        {{"--options", "/dev/zero", some}, 2, "", "cannot read options file /dev/zero: File too large"},
        {{"--options", huge, some}, 2, "", "File too large (os error 27)"},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const auto& a : c.args) label += a + " ";
        SCOPED_TRACE(label);
        const Ran r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        // An empty expectation demands an empty stream, not merely any text.
        if (*c.out)
            EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        else
            EXPECT_EQ(r.out, "");
        if (*c.err)
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        else
            EXPECT_EQ(r.err, "");
        // Every usage error prints the usage line after its message.
        if (c.status == 2) {
            EXPECT_NE(r.err.find("usage: pixmill-run"), std::string::npos);
        }
        // Help, version and usage errors all end before any job starts, so no output file ever
        // appears beside a.png.
        EXPECT_FALSE(fs::exists(dir / "a_converted.png")) << "nothing is converted";
    }
}

// 0 only when every file was converted or skipped: a script may then remove
// the originals. The summary comes on standard output, the events on
// standard error, whatever the status.
TEST_F(PixmillRun, ExitStatusFollowsTheFiles) {
    const std::string good = png("good.png");
    // Begins with the PNG signature but holds no picture, so its conversion fails.
    const std::string broken = write("broken.png", "\x89PNG\r\n\x1a\n not a picture");
    // A name that begins with a dot, which the job counts as skipped, not converted.
    const std::string hidden = png(".hidden.png");
    // Sets only the output format; every other key takes its default.
    const std::string options = write("webp.json", R"({"settings":{"output":{"format":"webp"}}})");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        const char* counts;  // in the summary
    } cases[] = {
        {"converted", {"--options", options, good}, 0, R"("converted": 1,)"},
        {"skipped", {hidden}, 0, R"("skipped": 1,)"},
        {"a path after -- that begins with a dash", {"--", "--help"}, 0, R"("skipped": 1,)"},
        {"failed", {broken}, 1, R"("failed": 1,)"},
        {"one failed among converted", {"--options", options, good, broken}, 1, R"("failed": 1,)"},
    };
    // In the case after "--", "--help" is taken as a path, not as the option, and the summary
    // counts it as skipped.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the outputs of earlier cases so that every case starts from the same folder.
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string().find("_converted") != std::string::npos) fs::remove(e.path());
        const Ran r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        // The comma after the count keeps "failed": 1 from also matching 10 or 12.
        EXPECT_NE(r.out.find(c.counts), std::string::npos) << r.out;
        // Events carry a "kind" key; none may reach standard output, which holds only the summary.
        EXPECT_EQ(r.out.find("\"kind\""), std::string::npos) << "no event on standard output";
        // Event lines are compact, with no space after a colon, unlike the indented summary the
        // counts are matched in.
        EXPECT_NE(r.err.find(R"("kind":"started")"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(R"("kind":"progress")"), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace pixmill
