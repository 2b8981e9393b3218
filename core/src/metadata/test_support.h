/*
 * Helpers for tests that go outside the process: reading and writing whole files, running shell
 * commands through popen with their output and exit status, and quoting paths for the shell. They
 * also provide a self-removing temporary folder, a walker over JPEG APPn segments, and parsers for
 * the reports of exiftool, webpinfo and pngcheck. Every outside tool is reached through
 * run_command, so a caller checks its status and output text. Test data paths come from the
 * PIXMILL_TESTDATA_DIR macro, which the build has to define.
 */
#pragma once

// Helpers for tests that check our files with outside tools and real images.

#include "core/src/base/image.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace pixmill::testing {

inline std::filesystem::path testdata(const std::string& relative) {
    return std::filesystem::path(PIXMILL_TESTDATA_DIR) / relative;
}

inline Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened yields an empty vector, not an error.
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& path, ByteSpan bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

struct CommandResult {
    int status = -1;
    std::string output;
};

inline CommandResult run_command(const std::string& command, bool with_stderr = true) {
    CommandResult result;
    // By default stderr is merged into the output so a tool's messages can be matched. With
    // with_stderr false it is discarded, for output that must be exact bytes.
    FILE* pipe = popen((command + (with_stderr ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
    if (!pipe) return result;
    std::array<char, 4096> buffer;
    std::size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.output.append(buffer.data(), n);
    const int status = pclose(pipe);
    // A command ended by a signal reports -1, as does a failed popen.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

inline bool have_tool(const std::string& name) {
    // command -v is the POSIX shell builtin; its status is 0 only when the name resolves to a
    // command.
    return run_command("command -v " + name + " >/dev/null").status == 0;
}

inline std::string quoted(const std::filesystem::path& path) {
    std::string out = "'";
    // Each embedded single quote becomes '\'' (close, escaped quote, reopen), so a'b is passed as
    // 'a'\''b'.
    for (char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A fresh folder per test, removed afterwards.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "pixmill-test-XXXXXX").string();
        // mkdtemp fills in the XXXXXX in place. On failure m_path stays empty, so operator/ yields
        // relative paths and the destructor removes nothing.
        if (mkdtemp(pattern.data())) m_path = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing.
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

// Where the data of the first JPEG APPn segment starting with |prefix| lies.
struct Segment {
    std::size_t offset;  // of the data, after the length field
    std::size_t size;
};

inline std::optional<Segment> find_jpeg_segment(ByteSpan jpeg, std::uint8_t marker, std::string_view prefix) {
    // The walk starts after the two-byte SOI marker and stops at SOS or EOI, because entropy-coded
    // data follows SOS.
    std::size_t at = 2;
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
        const std::uint8_t m = jpeg[at + 1];
        if (m == 0xDA || m == 0xD9) break;
        // The big-endian length counts its own two bytes: a length of 16 gives 14 data bytes from
        // at + 4, and the next marker is at at + 18.
        const std::size_t length = std::size_t(jpeg[at + 2]) << 8 | jpeg[at + 3];
        // A segment whose length runs past the end stops the walk, which then finds nothing.
        if (length < 2 || at + 2 + length > jpeg.size()) break;
        const Segment segment{at + 4, length - 2};
        if (m == marker && segment.size >= prefix.size() &&
            std::equal(prefix.begin(), prefix.end(), jpeg.begin() + segment.offset))
            return segment;
        at += 2 + length;
    }
    return std::nullopt;
}

// The TIFF block of a JPEG's EXIF segment, without "Exif" 00 00.
inline std::optional<Segment> find_jpeg_exif(ByteSpan jpeg) {
    auto segment = find_jpeg_segment(jpeg, 0xE1, std::string_view("Exif\0\0", 6));
    if (segment) {
        // The prefix check guarantees at least six bytes, so a segment of 100 data bytes gives a
        // TIFF block of 94 bytes starting six bytes later.
        segment->offset += 6;
        segment->size -= 6;
    }
    return segment;
}

inline Bytes slice(ByteSpan bytes, Segment s) {
    return Bytes(bytes.begin() + s.offset, bytes.begin() + s.offset + s.size);
}

struct ToolReport {
    bool accepted = false;
    std::vector<std::string> chunks;  // in file order
    std::string output;
};

// webpinfo's chunk list; accepted when it found no error.
inline ToolReport webpinfo(const std::filesystem::path& file) {
    ToolReport report;
    const auto result = run_command("webpinfo " + quoted(file));
    report.output = result.output;
    // Both the exit status and the success phrase are required.
    report.accepted = result.status == 0 && result.output.find("No error detected.") != std::string::npos;
    std::istringstream in(result.output);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Chunk ", 0) == 0 && line.size() >= 10) report.chunks.push_back(line.substr(6, 4));
    return report;
}

// pngcheck's chunk list (consecutive IDATs count once); accepted when it
// found no error.
inline ToolReport pngcheck(const std::filesystem::path& file) {
    ToolReport report;
    const auto result = run_command("pngcheck -v " + quoted(file));
    report.output = result.output;
    report.accepted = result.status == 0 && result.output.find("No errors detected") != std::string::npos;
    std::istringstream in(result.output);
    for (std::string line; std::getline(in, line);) {
        const auto at = line.find("chunk ");
        // Only lines that name a chunk and its offset are taken as chunk lines.
        if (at == std::string::npos || line.size() < at + 10 || line.find(" at offset") == std::string::npos)
            continue;
        const std::string type = line.substr(at + 6, 4);
        if (type == "IDAT" && !report.chunks.empty() && report.chunks.back() == "IDAT") continue;
        report.chunks.push_back(type);
    }
    return report;
}

// The ICC profile of a JPEG's single APP2 chunk.
inline std::optional<Bytes> jpeg_icc(ByteSpan jpeg) {
    auto segment = find_jpeg_segment(jpeg, 0xE2, std::string_view("ICC_PROFILE\0", 12));
    // The 14 skipped bytes are the 12-byte "ICC_PROFILE" 00 identifier plus the segment's
    // sequence-number and count bytes, and only the first matching segment is read.
    if (!segment || segment->size < 14) return std::nullopt;
    return Bytes(jpeg.begin() + segment->offset + 14, jpeg.begin() + segment->offset + segment->size);
}

// What exiftool extracts as binary (-b) for one tag, e.g. "ICC_Profile" or "EXIF".
inline Bytes exiftool_binary(const std::filesystem::path& file, const std::string& tag) {
    // stderr is discarded so the output is exactly the extracted bytes; a missing tag gives an
    // empty result.
    const auto result = run_command("exiftool -b -" + tag + " " + quoted(file), false);
    return Bytes(result.output.begin(), result.output.end());
}

}  // namespace pixmill::testing
