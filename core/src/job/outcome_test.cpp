/*
 * Checks that path_key folds case, including non-ASCII letters, turns invalid UTF-8 bytes into
 * U+FFFD, and keeps "." path segments.
 */
#include "core/src/job/outcome.h"

#include <gtest/gtest.h>
#include <cerrno>
#include <fstream>

namespace pixmill {
namespace {

TEST(PathKey, LowerCasesUnicodeAndReplacesInvalidBytes) {
    EXPECT_EQ(path_key("/A/Photo.PNG"), path_key("/a/photo.png"));
    EXPECT_EQ(path_key("/Ä/X"), "/ä/x");
    EXPECT_EQ(path_key("/a/\xff"), "/a/\uFFFD");
    EXPECT_NE(path_key("/a/./b"), path_key("/a/b"));
}

}  // namespace
}  // namespace pixmill
