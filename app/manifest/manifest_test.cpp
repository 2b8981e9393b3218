/*
 * Checks the manifest's fixed outputs: the updater JSON, the policy text, the icon bytes and the
 * permission table built for the window "main".
 */
#include "app/manifest/manifest.h"

#include <gtest/gtest.h>

namespace pixmill::manifest {
namespace {

TEST(Manifest, UpdaterConfiguration) {
    // dump() writes object keys in sorted order, which here is endpoints, pubkey, windows.
    auto config = updater_config();
    EXPECT_EQ(
        config.dump(),
        R"({"endpoints":["https://updates.pixmill.app/pixmill/update/{{target}}-{{arch}}.json"],"pubkey":")" +
            std::string(kUpdatePubkey) + R"(","windows":{"installMode":"passive"}})");
    // The test fails if the key constant changes length.
    EXPECT_EQ(kUpdatePubkey.size(), 152u);
}

TEST(Manifest, PolicyAndIcon) {
    EXPECT_EQ(
        content_security_policy(),
        "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
        "connect-src ipc:");
    EXPECT_EQ(window_icon_rgba().size(), 4096u);
    // The icon's corners are transparent, its middle opaque.
    EXPECT_EQ(window_icon_rgba()[3], 0);
    // Byte 3 is the alpha of the top-left pixel, and (16 * 32 + 16) * 4 + 3 = 2115 is the alpha of
    // pixel (16, 16).
    EXPECT_EQ(window_icon_rgba()[(16 * 32 + 16) * 4 + 3], 255);
}

TEST(Manifest, PermissionsOfTheWindowMain) {
    // Empty assets are enough, because build_app_context only stores their address.
    shell::EmbeddedAssets none{};
    auto context = build_app_context(none);
    ASSERT_TRUE(context);
    const auto& table = context->permissions;
    // Thirteen entries: the eleven commands and the two event keys checked below.
    EXPECT_EQ(table.size(), 13u);
    for (std::string_view command : kAppCommands) {
        EXPECT_EQ(shell::check_command(table, command, "main", true), shell::Gate::Allowed) << command;
        EXPECT_EQ(shell::check_command(table, command, "other", true), shell::Gate::Refused) << command;
    }
    for (const char* key : {"plugin:event|listen", "plugin:event|unlisten"})
        EXPECT_EQ(shell::check_command(table, key, "main", true), shell::Gate::Allowed) << key;
    // Plugins that were not granted are not found, and names match exactly, so "Convert" and
    // "get_bootstrapp" are unknown.
    for (const char* key :
         {"plugin:dialog|message", "plugin:opener|reveal_item_in_dir", "plugin:updater|check",
          "plugin:window|title", "plugin:window|inner_size", "Convert", "get_bootstrapp"})
        EXPECT_EQ(shell::check_command(table, key, "main", true), shell::Gate::NotFound) << key;
    // The sorted table: nine commands before the plugin keys, two after.
    std::vector<std::string> keys;
    for (auto& [k, rule] : table) keys.push_back(k);
    // "pick_images" sorts before the "plugin:" keys because 'i' < 'l', and "reveal_path" sorts
    // after them because 'p' < 'r'.
    EXPECT_EQ(keys[8], "pick_images");
    EXPECT_EQ(keys[9].rfind("plugin:", 0), 0u);
    EXPECT_EQ(keys[11], "reveal_path");
    EXPECT_EQ(keys[12], "save_settings");
    EXPECT_EQ(context->version, "0.1.0");
    EXPECT_EQ(context->product_name, "Pixmill");
    EXPECT_EQ(context->csp_verbatim, std::vector<std::string>{"style-src"});
}

}  // namespace
}  // namespace pixmill::manifest
