// pixmill-run: runs one conversion job without a window, for tests and
// benchmarks. Events go to standard error as JSON lines, the summary to
// standard output.
//
//   pixmill-run [--options FILE] [--ask yes|no] PATH...

#include "app/jobs/job_run.h"
#include "core/src/base/json.h"
#include "core/src/pipeline/convert/convert_file.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

using namespace pixmill;

namespace {

int usage(const char* message) {
    std::fprintf(stderr, "pixmill-run: %s\nusage: pixmill-run [--options FILE] [--ask yes|no] PATH...\n",
                 message);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> options_file;
    bool answer = false;
    std::vector<std::filesystem::path> paths;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--options" && i + 1 < argc) {
            options_file = argv[++i];
        } else if (arg == "--ask" && i + 1 < argc) {
            std::string v = argv[++i];
            if (v != "yes" && v != "no") return usage("--ask takes yes or no");
            answer = v == "yes";
        } else if (arg == "--") {
            for (++i; i < argc; ++i) paths.emplace_back(argv[i]);
        } else {
            paths.emplace_back(arg);
        }
    }

    JobOptions options;
    if (options_file) {
        std::ifstream in(*options_file, std::ios::binary);
        if (!in) return usage(("cannot read options file " + *options_file).c_str());
        std::stringstream text;
        text << in.rdbuf();
        auto read = read_job_options_text(text.str());
        if (!read) return usage(("invalid options file " + *options_file + ": " + read.error()).c_str());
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
    host.ask = [answer](const std::filesystem::path&) { return answer; };

    JobRequest request;
    request.id = 1;
    request.paths = std::move(paths);
    request.options = std::move(options);
    request.cancel = std::make_shared<std::atomic<bool>>(false);

    auto summary = run_job(host, std::move(request), convert_file);
    JobSummary result = summary ? std::move(*summary) : empty_summary(false);
    auto text = json::to_text(summary_to_value(result), true);
    if (!text) {
        std::fprintf(stderr, "pixmill-run: %s\n", text.error().c_str());
        return 1;
    }
    std::cout << *text << std::endl;
    return 0;
}
