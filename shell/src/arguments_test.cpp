/*
 * Checks both error formatters against exact expected texts, covering a plain message and the
 * missing-key form.
 */
#include <gtest/gtest.h>

#include "shell/shell.h"

namespace pixmill::shell {
namespace {

// Each case pairs output built when the table is made with the literal text it must equal.
TEST(CommandArgError, Frames) {
    struct Case {
        std::string got;
        const char* want;
    } cases[] = {
        {argument_error("options", "convert", "invalid length 5, expected fewer elements in array"),
         "invalid args `options` for command `convert`: invalid length 5, expected fewer elements in array"},
        {argument_error("settings", "save_settings", "invalid type: null, expected struct AppSettings"),
         "invalid args `settings` for command `save_settings`: invalid type: null, expected struct "
         "AppSettings"},
        {missing_argument_error("settings", "save_settings"),
         "invalid args `settings` for command `save_settings`: command save_settings missing required key "
         "settings"},
    };
    // EXPECT rather than ASSERT, so every case is checked even after a mismatch.
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace pixmill::shell
