// pixmill-run: runs one conversion job without a window, for scripts, tests
// and benchmarks. Events go to standard error as JSON lines, the summary to
// standard output; the exit status tells whether every file made it.

#include "app/jobs/job_run.h"
#include "app/manifest/manifest.h"
#include "core/src/base/file_bytes.h"
#include "core/src/base/json.h"
#include "core/src/base/os_error.h"
#include "core/src/pipeline/convert/convert_file.h"

#include <cstdio>
#include <iostream>
#include <mutex>

using namespace pixmill;

namespace {

// Every file converted or skipped; a file failed or the job was cancelled;
// the command line could not be used.
constexpr int kAllDone = 0;
constexpr int kSomeFailed = 1;
constexpr int kUsageError = 2;

constexpr const char* kUsage = "usage: pixmill-run [--options FILE] [--ask yes|no] [--] PATH...\n";

constexpr const char* kHelp =
    "Converts the images and folders given as PATH in one job, as the window would.\n"
    "\n"
    "  --options FILE  the job's options as a JobOptions JSON value (settings,\n"
    "                  recursive, allowOverwriteSource, parallel); missing keys\n"
    "                  take their defaults, and without the option every key does;\n"
    "                  a file or pipe of at most 32 MiB\n"
    "  --ask yes|no    the answer to every overwrite prompt of the conflict\n"
    "                  policy \"ask\" (default: no)\n"
    "  --              every argument after it is a path\n"
    "  --help          this text\n"
    "  --version       the program's version\n"
    "\n"
    "Standard output: the job's summary as JSON. Standard error: the job's events,\n"
    "one JSON object a line.\n"
    "Exit status: 0 when every file was converted or skipped, 1 when a file failed\n"
    "or the job was cancelled, 2 for a usage error (unknown option, unreadable\n"
    "options file, no paths).\n";

int usage_error(const std::string& message) {
    std::fprintf(stderr, "pixmill-run: %s\n%s", message.c_str(), kUsage);
    return kUsageError;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> options_file;
    bool answer = false;
    std::vector<std::filesystem::path> paths;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::printf("%s\n%s", kUsage, kHelp);
            return kAllDone;
        } else if (arg == "--version") {
            std::printf("pixmill-run %.*s\n", int(manifest::kVersion.size()), manifest::kVersion.data());
            return kAllDone;
        } else if (arg == "--options" || arg == "--ask") {
            if (i + 1 >= argc) return usage_error(arg + " needs a value");
            const std::string value = argv[++i];
            if (arg == "--options") {
                options_file = value;
            } else {
                if (value != "yes" && value != "no") return usage_error("--ask takes yes or no");
                answer = value == "yes";
            }
        } else if (arg == "--") {
            for (++i; i < argc; ++i) paths.emplace_back(argv[i]);
        } else if (arg.size() > 1 && arg[0] == '-') {
            // A path that begins with a dash goes after "--".
            return usage_error("unknown option " + arg);
        } else {
            paths.emplace_back(arg);
        }
    }
    if (paths.empty()) return usage_error("no paths given");

    JobOptions options;
    if (options_file) {
        // A pipe serves as well ("--options <(...)"); an endless one stops at the bound.
        auto text = read_file_bytes(*options_file, kMaxJsonFileBytes, FileKinds::AnyReadable);
        if (!text)
            return usage_error("cannot read options file " + *options_file + ": " +
                               os_error_text(text.error()));
        auto read = read_job_options_text(*text);
        if (!read) return usage_error("invalid options file " + *options_file + ": " + read.error());
        options = std::move(*read);
    }

    std::mutex out_lock;
    JobHost host;
    host.emit = [&](const std::string&, const nlohmann::json& payload) {
        auto text = json::to_text(payload);
        if (!text) return;  // events are best effort
        std::string line = std::move(*text) + "\n";
        std::lock_guard lock(out_lock);
        std::fwrite(line.data(), 1, line.size(), stderr);
    };
    host.ask = [answer](const std::filesystem::path&, const std::atomic<bool>&) { return answer; };

    JobRequest request;
    request.id = 1;
    request.paths = std::move(paths);
    request.options = std::move(options);
    request.cancel = std::make_shared<std::atomic<bool>>(false);

    auto summary = run_job(host, std::move(request), convert_file);
    // A job body that gave no summary converted nothing it could vouch for.
    const JobSummary result = summary ? std::move(*summary) : empty_summary(false);
    auto text = json::to_text(summary_to_value(result), true);
    if (!text) {
        std::fprintf(stderr, "pixmill-run: %s\n", text.error().c_str());
        return kSomeFailed;
    }
    std::cout << *text << std::endl;
    if (!std::cout) return kSomeFailed;
    return summary && result.failed == 0 && !result.cancelled ? kAllDone : kSomeFailed;
}
