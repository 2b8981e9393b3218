#pragma once

// Tests only: a fixture with a fresh temporary folder, removed afterwards.

#include <gtest/gtest.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace pixmill {

class TempFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/pixmill-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // A small file at |rel| below the folder, with its parent folders.
    std::filesystem::path touch(const std::string& rel) {
        std::filesystem::path p = dir / rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p) << "x";
        return p;
    }

    std::filesystem::path dir;
};

}  // namespace pixmill
