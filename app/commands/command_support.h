#pragma once

// Module-internal: argument readers and answers shared by the command files.

#include "app/commands/commands.h"
#include "shell/shell.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pixmill::commands {

using Json = nlohmann::json;
using Answer = Result<std::string, std::string>;

// The argument |key|; fails with the missing-key argument error.
Result<const Json*, std::string> required_arg(const CommandCall& call, std::string_view key);
Result<std::string, std::string> string_arg(const CommandCall& call, std::string_view key);
// A missing key and null are both none.
Result<std::optional<std::string>, std::string> optional_string_arg(const CommandCall& call,
                                                                    std::string_view key);
Result<std::vector<std::string>, std::string> string_list_arg(const CommandCall& call, std::string_view key);

// The JSON text of |value|, or the writer's message when it cannot be written.
Answer value_answer(const Json& value);

Result<std::shared_ptr<AppState>, std::string> managed_app_state(CommandHost& host, const CommandCall& call);

// Path text as the page sees it: bytes that are no UTF-8 replaced.
std::string path_text(const std::string& path);

Answer convert(CommandHost& host, const CommandCall& call);
Answer pick_images(CommandHost& host, const CommandCall& call);
Answer pick_folder(CommandHost& host, const CommandCall& call);
Answer export_presets(CommandHost& host, const CommandCall& call);
Answer import_presets(CommandHost& host, const CommandCall& call);
Answer check_update(CommandHost& host, const CommandCall& call);
Answer install_update(CommandHost& host, const CommandCall& call);

}  // namespace pixmill::commands
