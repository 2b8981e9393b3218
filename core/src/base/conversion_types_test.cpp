/*
 * Checks format_convert_error for each kind: decode and encode payloads wrapped in the fixed
 * sentence; unsupported, other and text-only I/O errors passed through; error numbers printed as
 * the OS text with their number.
 */
#include "core/src/base/conversion_types.h"

#include <gtest/gtest.h>
#include <cerrno>
#include <filesystem>

namespace pixmill {
namespace {

TEST(FormatConvertError, Table) {
    struct Case {
        ConvertError error;
        std::string want;
    } cases[] = {
        {ConvertError::decode("X"), "画像を読み込めませんでした（X）"},
        {ConvertError::encode("WebPにできませんでした"),
         "画像を書き出せませんでした（WebPにできませんでした）"},
        {ConvertError::unsupported("対応していない形式です"), "対応していない形式です"},
        {ConvertError::other("保存先のフォルダが指定されていません"), "保存先のフォルダが指定されていません"},
        {ConvertError::io(ENOENT), "No such file or directory (os error 2)"},
        {ConvertError::io(EACCES), "Permission denied (os error 13)"},
        {ConvertError::io_text("stream did not contain valid UTF-8"), "stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_convert_error(c.error), c.want);
}

TEST(FormatConvertError, IoFromErrorCodeOfMissingFile) {
    std::error_code ec;
    (void)std::filesystem::file_size("/nonexistent/pixmill-test", ec);
    // A missing path gives a system or generic code, so io keeps errno 2 rather than the code's
    // message.
    ASSERT_TRUE(ec);
    EXPECT_EQ(format_convert_error(ConvertError::io(ec)), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace pixmill
