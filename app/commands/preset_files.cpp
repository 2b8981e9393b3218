/*
 * Moves presets between the window and JSON files the user picks in dialogs. export_presets checks
 * and serialises the presets argument before the save dialog opens, so a bad argument never shows
 * a dialog, and then writes the chosen file in one call. import_presets reads the chosen file back
 * and answers with its presets whose names are not blank. On cancel, export answers false and
 * import answers null, not an error.
 */
#include "app/commands/command_support.h"

#include "app/lib/files.h"
#include "core/src/base/text.h"
#include "core/src/settings/settings_text.h"
#include "core/src/settings/settings_value.h"

namespace pixmill::commands {

Answer export_presets(CommandHost& host, const CommandCall& call) {
    auto arg = required_arg(call, "presets");
    if (!arg) return unexpected(arg.error());
    auto presets = preset_list_from_value(**arg);
    if (!presets) return unexpected(shell::argument_error("presets", call.command, presets.error()));
    // Besides the list, the file records a tag and a format number, which read_preset_file gets
    // back on import.
    PresetFile file{"pixmill", 1, std::move(*presets)};
    const std::string text = write_preset_file(file);

    shell::FileDialog d;
    d.kind = shell::FileDialogKind::Save;
    d.fallback_folder = shell::UserFolder::Documents;
    d.title = "プリセットを書き出す";
    d.parent_label = call.window_label;
    d.default_name = "pixmill-presets.json";
    d.filters.push_back({"JSON", {"json"}});
    shell::FileChoice choice = host.show_file_dialog(std::move(d));
    if (!choice || choice->empty()) return std::string("false");
    if (auto written = replace_file(choice->front(), text); !written) return unexpected(written.error());
    return std::string("true");
}

Answer import_presets(CommandHost& host, const CommandCall& call) {
    shell::FileDialog d;
    d.kind = shell::FileDialogKind::OpenFile;
    d.fallback_folder = shell::UserFolder::Documents;
    d.title = "プリセットを読み込む";
    d.parent_label = call.window_label;
    d.filters.push_back({"JSON", {"json"}});
    shell::FileChoice choice = host.show_file_dialog(std::move(d));
    if (!choice || choice->empty()) return std::string("null");
    auto text = read_text_file(choice->front());
    if (!text) return unexpected(text.error());
    auto file = read_preset_file(*text);
    // The parser's own error is dropped, and the user sees one fixed message whatever went wrong.
    if (!file) return unexpected(std::string("プリセットのファイルとして読めませんでした。"));
    std::vector<Preset> kept;
    kept.reserve(file->presets.size());
    for (Preset& p : file->presets)
        if (!trim_white_space(p.name).empty()) kept.push_back(std::move(p));
    return write_preset_list_compact(kept);
}

}  // namespace pixmill::commands
