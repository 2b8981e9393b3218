// Writes one file the way outputs are written, for tests that watch the
// system calls from outside: write_probe PATH create|replace. With the one
// argument "tag" it prints the tag of its temporary names instead, as a
// process started elsewhere (another pid namespace) sees it.
#include "core/src/pipeline/write/write.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "tag") == 0) {
        std::printf("%08x\n", unsigned(pixmill::temporary_name_tag()));
        return 0;
    }
    if (argc != 3) return 2;
    const char text[] = "probe bytes";
    const auto mode = std::strcmp(argv[2], "replace") == 0 ? pixmill::WriteMode::ReplaceExisting
                                                           : pixmill::WriteMode::CreateNew;
    const auto written = pixmill::write_atomically(
        argv[1], pixmill::ByteSpan(reinterpret_cast<const std::uint8_t*>(text), sizeof text - 1), mode);
    if (!written) {
        std::fprintf(stderr, "%s\n", pixmill::format_convert_error(written.error()).c_str());
        return 1;
    }
    return 0;
}
