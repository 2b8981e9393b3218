// Times the resampler on one downscale, single-threaded, or resamples a raw
// RGBA file for comparisons with other tools:
//   resample_bench [W H OW OH [REPS]]
//   resample_bench IN.rgba W H OUT.rgba OW OH [lanczos3|catmullrom]
#include "core/src/pipeline/geometry/image_ops.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

using namespace pixmill;

// Reads a raw W×H RGBA file, resamples it to OW×OH and writes the raw result. Lanczos3 is used
// unless argv[7] is exactly "catmullrom", so any other word also gives Lanczos3.
static int convert_file(int argc, char** argv) {
    const auto w = std::uint32_t(std::atol(argv[2])), h = std::uint32_t(std::atol(argv[3]));
    const auto ow = std::uint32_t(std::atol(argv[5])), oh = std::uint32_t(std::atol(argv[6]));
    const ResampleFilter f = argc > 7 && std::strcmp(argv[7], "catmullrom") == 0 ? ResampleFilter::CatmullRom
                                                                                 : ResampleFilter::Lanczos3;
    Image src(w, h);
    std::ifstream in(argv[1], std::ios::binary);
    // The read must fill all byte_size() bytes, so a short file ends with exit code 1; bytes past
    // that size are ignored.
    if (!in.read(reinterpret_cast<char*>(src.data()), std::streamsize(src.byte_size()))) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    Image out = resample(src.view(), ow, oh, f);
    std::ofstream(argv[4], std::ios::binary)
        .write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.byte_size()));
    return 0;
}

int main(int argc, char** argv) {
    // Seven or more arguments choose file mode. With five or six, the sizes come from the command
    // line; otherwise a 6000×4000 source is shrunk to 1200×800.
    if (argc >= 7) return convert_file(argc, argv);
    const std::uint32_t w = argc > 4 ? std::uint32_t(std::atol(argv[1])) : 6000;
    const std::uint32_t h = argc > 4 ? std::uint32_t(std::atol(argv[2])) : 4000;
    const std::uint32_t ow = argc > 4 ? std::uint32_t(std::atol(argv[3])) : 1200;
    const std::uint32_t oh = argc > 4 ? std::uint32_t(std::atol(argv[4])) : 800;
    const int reps = argc > 5 ? std::atoi(argv[5]) : 9;

    Image src(w, h);
    std::uint32_t seed = 12345;
    // Colour bytes come from the top byte of a linear congruential sequence. Alpha is always 255,
    // so every row is opaque and only the opaque path is timed.
    for (std::size_t i = 0; i < src.byte_size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        src.data()[i] = (i % 4 == 3) ? 255 : std::uint8_t(seed >> 24);
    }
    Image dst(ow, oh);
    std::memset(dst.data(), 0, dst.byte_size());
    // One scratch serves every repetition and both filters, so runs after the first keep the
    // buffers' capacity.
    ResampleScratch scratch;
    for (ResampleFilter f : {ResampleFilter::Lanczos3, ResampleFilter::CatmullRom}) {
        std::vector<double> ms;
        for (int r = 0; r < reps; ++r) {
            auto t0 = std::chrono::steady_clock::now();
            resample(src.view(), dst.mutable_view(), f, scratch);
            auto t1 = std::chrono::steady_clock::now();
            ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        }
        // After sorting, ms[size / 2] is the median: with 9 repetitions, the fifth time. For 24 MP
        // of input, a 48 ms median prints 2.00 ms per MP.
        std::sort(ms.begin(), ms.end());
        const double mp = double(w) * h / 1e6;
        std::printf("%s %ux%u -> %ux%u: median %.1f ms (min %.1f), %.2f ms per input MP\n",
                    f == ResampleFilter::Lanczos3 ? "lanczos3" : "catmull-rom", w, h, ow, oh,
                    ms[ms.size() / 2], ms[0], ms[ms.size() / 2] / mp);
    }
    return 0;
}
