/*
 * Checks permission resolution and the call gate against the app's eleven commands and one "main"
 * capability. The tests cover the naming rule for allow- ids, the full table, that the core grants
 * equal the core commands answered, single ids, rejected ids, and how the gate combines key,
 * window pattern and page origin.
 */
#include "shell/permissions.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace pixmill::shell {
namespace {

// Listed in byte order, which is the order the resolved table iterates in.
const std::string_view kCommands[] = {"cancel_jobs",   "check_update",   "convert",        "export_presets",
                                      "get_bootstrap", "import_presets", "install_update", "pick_folder",
                                      "pick_images",   "reveal_path",    "save_settings"};

// Allows every app command plus the core defaults for the window labelled "main".
Capability main_capability() {
    Capability c{{"main"}, {}};
    for (auto cmd : kCommands) c.permissions.push_back(allow_permission_for(cmd));
    c.permissions.push_back("core:default");
    return c;
}

TEST(Permissions, AllowPermissionNames) {
    struct Case {
        const char* command;
        const char* permission;
    };
    const Case cases[] = {{"cancel_jobs", "allow-cancel-jobs"},
                          {"convert", "allow-convert"},
                          {"get_bootstrap", "allow-get-bootstrap"},
                          {"pick_images", "allow-pick-images"}};
    for (const Case& c : cases) EXPECT_EQ(allow_permission_for(c.command), c.permission);
}

TEST(Permissions, MainCapabilityResolvesToTheFullTable) {
    auto table = resolve_permissions(kCommands, main_capability());
    ASSERT_TRUE(table) << table.error();
    // The eleven commands and the two core commands this shell answers.
    EXPECT_EQ(table->size(), 13u);
    // Byte order: nine bare names, the plugin keys, then the last two names.
    auto it = table->begin();
    // After the ninth name, "pick_images", comes "plugin:…", because 'l' sorts after 'i';
    // "reveal_path" and "save_settings" follow the plugin keys.
    for (int i = 0; i < 9; ++i, ++it) EXPECT_EQ(it->first, kCommands[i]);
    EXPECT_EQ(it->first, "plugin:event|listen");
    EXPECT_EQ(std::prev(table->end(), 2)->first, "reveal_path");
    EXPECT_EQ(std::prev(table->end())->first, "save_settings");
    for (const auto& [key, rule] : *table) EXPECT_EQ(rule.windows, std::vector<std::string>{"main"}) << key;
    // The absent keys cover other core plugins, non-core plugins with no default, and case or
    // trailing-space variants of an app command.
    for (const char* key : {"plugin:event|listen", "plugin:event|unlisten"})
        EXPECT_TRUE(table->count(key)) << key;
    // Core commands this shell does not answer are granted by no default set.
    for (const char* key :
         {"plugin:window|title", "plugin:window|is_maximized", "plugin:event|emit",
          "plugin:menu|set_as_help_menu_for_nsapp", "plugin:resources|close", "plugin:dialog|message",
          "plugin:dialog|ask", "plugin:opener|reveal_item_in_dir", "plugin:updater|check",
          "plugin:updater|download_and_install", "Convert", "convert "})
        EXPECT_FALSE(table->count(key)) << key;
}

// What a capability can grant of the core plugins and what the shell answers
// are one and the same list.
TEST(Permissions, CoreGrantsAreExactlyTheCoreCommandsAnswered) {
    auto table = resolve_permissions({}, Capability{{"main"}, {"core:default"}});
    ASSERT_TRUE(table) << table.error();
    std::vector<std::string> granted, answered;
    for (const auto& [key, rule] : *table) granted.push_back(key);
    for (const CoreCommand& c : core_commands()) answered.emplace_back(c.key);
    // The table iterates in key order, so the answered list is sorted before the two are compared.
    std::sort(answered.begin(), answered.end());
    EXPECT_EQ(granted, answered);
    for (const std::string& key : granted) {
        const CoreCommand* c = find_core_command(key);
        ASSERT_NE(c, nullptr) << key;
        EXPECT_EQ(c->key, key);
    }
    EXPECT_EQ(find_core_command("plugin:window|title"), nullptr);
    EXPECT_EQ(find_core_command("convert"), nullptr);
    // listen answers the listener's id, unlisten null.
    EXPECT_EQ(
        find_core_command("plugin:event|listen")->answer(nlohmann::json{{"event", "job"}, {"handler", 4}}),
        4);
    EXPECT_TRUE(find_core_command("plugin:event|listen")->answer(nlohmann::json::object()).is_null());
    EXPECT_TRUE(find_core_command("plugin:event|unlisten")->answer(nlohmann::json{{"eventId", 4}}).is_null());
}

TEST(Permissions, ResolvesSinglePermissions) {
    struct Case {
        const char* permission;
        std::vector<std::string> keys;
    };
    // The window default is empty because the shell answers no window command; a deny- id resolves
    // but grants nothing.
    const Case cases[] = {
        {"core:event:default", {"plugin:event|listen", "plugin:event|unlisten"}},
        {"core:window:default", {}},
        {"core:event:allow-listen", {"plugin:event|listen"}},
        {"core:event:deny-listen", {}},
        {"dialog:allow-message", {"plugin:dialog|message"}},
        {"opener:default-urls", {"plugin:opener|open_url"}},
        {"allow-pick-folder", {"pick_folder"}},
        {"deny-pick-folder", {}},
    };
    for (const Case& c : cases) {
        auto table = resolve_permissions(kCommands, Capability{{"main"}, {c.permission}});
        ASSERT_TRUE(table) << c.permission;
        std::vector<std::string> keys;
        for (const auto& [key, rule] : *table) keys.push_back(key);
        EXPECT_EQ(keys, c.keys) << c.permission;
    }
}

TEST(Permissions, UnknownPermissionsAreErrors) {
    // "allow-pick_folder" fails because names must use dashes; "dialog:default" fails because
    // non-core plugins have no default; the empty id has no colon and matches no command.
    for (const char* p : {"allow-pick_folder", "allow-unknown", "core:nothing:default", "core:dialog:default",
                          "dialog:default", "core:event:allow-nothing", "nothing:allow-x", "core:", ""})
        EXPECT_FALSE(resolve_permissions(kCommands, Capability{{"main"}, {p}})) << p;
}

TEST(Permissions, GateChecksKeyWindowAndOrigin) {
    auto table = resolve_permissions(kCommands, main_capability());
    ASSERT_TRUE(table);
    (*table)["wild"] = PermissionRule{{"pop*"}};
    struct Case {
        const char* key;
        const char* window;
        bool own_page;
        Gate expected;
    };
    // "main2" is refused because a pattern without '*' must match the whole label. The
    // own_page=false case is refused although its window matches.
    const Case cases[] = {
        {"convert", "main", true, Gate::Allowed},  {"plugin:event|listen", "main", true, Gate::Allowed},
        {"convert", "other", true, Gate::Refused}, {"convert", "main2", true, Gate::Refused},
        {"convert", "main", false, Gate::Refused}, {"conver", "main", true, Gate::NotFound},
        {"CONVERT", "main", true, Gate::NotFound}, {"plugin:dialog|message", "main", true, Gate::NotFound},
        {"wild", "popup", true, Gate::Allowed},    {"wild", "pop", true, Gate::Allowed},
        {"wild", "xpop", true, Gate::Refused},
    };
    for (const Case& c : cases)
        EXPECT_EQ(check_command(*table, c.key, c.window, c.own_page), c.expected)
            << c.key << " from " << c.window;
}

}  // namespace
}  // namespace pixmill::shell
