// A temporary file written piece by piece: bytes, a hole of zeros that costs nothing on disk,
// or a block repeated, so that fixtures of hundreds of megabytes are never held in memory.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace pixmill::testing {

class StreamedFile {
public:
    explicit StreamedFile(const std::string& suffix) {
        static int counter = 0;
        m_path = std::filesystem::temp_directory_path() / ("pixmill-streamed-" + std::to_string(::getpid()) +
                                                           "-" + std::to_string(counter++) + suffix);
        m_fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (m_fd < 0) ADD_FAILURE() << "cannot create " << m_path;
    }
    StreamedFile(const StreamedFile&) = delete;
    StreamedFile& operator=(const StreamedFile&) = delete;
    ~StreamedFile() {
        close();
        std::filesystem::remove(m_path);
    }
    StreamedFile& bytes(const std::vector<std::uint8_t>& b) {
        if (!b.empty() && ::pwrite(m_fd, b.data(), b.size(), off_t(m_size)) != ssize_t(b.size()))
            ADD_FAILURE() << "cannot write " << m_path;
        m_size += b.size();
        return *this;
    }
    StreamedFile& hole(std::uint64_t n) {
        m_size += n;
        return *this;
    }
    StreamedFile& repeat(const std::vector<std::uint8_t>& b, std::uint64_t times) {
        // Gathered into large writes: a system call for each block would be slow.
        std::vector<std::uint8_t> run;
        const std::uint64_t per = std::max<std::uint64_t>(1, (std::uint64_t(4) << 20) / b.size());
        for (std::uint64_t done = 0; done < times;) {
            const std::uint64_t n = std::min(per, times - done);
            run.clear();
            for (std::uint64_t i = 0; i < n; ++i) run.insert(run.end(), b.begin(), b.end());
            bytes(run);
            done += n;
        }
        return *this;
    }
    std::uint64_t size() const { return m_size; }
    // The file, written out: nothing more may be added.
    const std::filesystem::path& path() {
        close();
        return m_path;
    }

private:
    void close() {
        if (m_fd < 0) return;
        if (::ftruncate(m_fd, off_t(m_size)) != 0) ADD_FAILURE() << "cannot size " << m_path;
        ::close(m_fd);
        m_fd = -1;
    }
    std::filesystem::path m_path;
    int m_fd = -1;
    std::uint64_t m_size = 0;
};

}  // namespace pixmill::testing
