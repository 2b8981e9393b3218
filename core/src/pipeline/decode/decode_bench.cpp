// Decoding speed: decode_bench FILE [REPEATS] decodes FILE again and again into one reused
// buffer and prints milliseconds per run and per megapixel (the first, fresh-buffer run apart).

#include "core/src/pipeline/decode/decode.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

int main(int argc, char** argv) {
    using namespace pixmill;
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE [REPEATS]\n", argv[0]);
        return 2;
    }
    // REPEATS defaults to 10 and is read by atoi without further checking.
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 10;
    std::ifstream in(argv[1], std::ios::binary);
    // Only the first kRecogniseBytes bytes go to recognition; resizing to gcount keeps the head
    // exact for a shorter file.
    std::vector<std::uint8_t> head(kRecogniseBytes);
    in.read(reinterpret_cast<char*>(head.data()), std::streamsize(head.size()));
    head.resize(std::size_t(in.gcount()));
    const auto kind = recognise_file_kind(head);
    if (!kind) return 1;

    using Clock = std::chrono::steady_clock;
    auto t0 = Clock::now();
    // Orientation 1: the bench times the decode as stored, without reading EXIF.
    auto first = decode_image(std::filesystem::path(argv[1]), *kind, 1);
    const double fresh = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!first) {
        std::fprintf(stderr, "%s\n", format_convert_error(first.error()).c_str());
        return 1;
    }
    // The first picture's buffer becomes the one every later run decodes into.
    Image buffer = std::move(first->image);
    const double mp = double(buffer.width()) * buffer.height() / 1e6;
    // best starts above any real time, so the first run sets it.
    double best = 1e300, total = 0;
    for (int i = 0; i < repeats; ++i) {
        t0 = Clock::now();
        auto again = decode_image(std::filesystem::path(argv[1]), *kind, 1, &buffer);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (!again) return 1;
        // Moving the result back keeps a single buffer in circulation from run to run.
        buffer = std::move(again->image);
        best = std::min(best, ms);
        total += ms;
    }
    std::printf(
        "%ux%u (%.1f MP): fresh buffer %.1f ms; reused buffer best %.1f ms, mean %.1f ms = %.2f ms/MP\n",
        buffer.width(), buffer.height(), mp, fresh, best, total / repeats, best / mp);
    return 0;
}
