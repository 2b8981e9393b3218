/*
 * Shows native file dialogs through the host and turns the user's choice into command answers.
 * file_dialog fills in the fields every dialog shares. choose_folder adds the folder kind and
 * reduces the choice to a single path text or none. pick_images answers with a list of paths and
 * pick_folder with one path or null. A start folder is passed on only if it exists as a folder at
 * the moment of the call.
 */
#include "app/commands/command_support.h"

#include "core/src/formats/formats.h"

#include <sys/stat.h>

namespace pixmill {

namespace {

// A description with the title and parent; the start folder only when the
// text names an existing folder (symbolic links followed).
shell::FileDialog file_dialog(const std::string& window_label, std::string title,
                              const std::optional<std::string>& start_folder) {
    shell::FileDialog d;
    d.title = std::move(title);
    d.parent_label = window_label;
    // stat follows symbolic links, so a link to a folder counts as a folder; a missing path, a
    // file or a failed stat leaves start_folder unset instead of failing the dialog.
    if (start_folder && !start_folder->empty()) {
        struct stat st {};
        if (::stat(start_folder->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) d.start_folder = *start_folder;
    }
    return d;
}

}  // namespace

std::optional<std::string> choose_folder(CommandHost& host, const std::string& window_label,
                                         std::string title, const std::optional<std::string>& start_folder) {
    shell::FileDialog d = file_dialog(window_label, std::move(title), start_folder);
    d.kind = shell::FileDialogKind::OpenFolder;
    shell::FileChoice choice = host.show_file_dialog(std::move(d));
    // A cancelled dialog and an empty choice both give none; if several entries come back, only
    // the first counts.
    if (!choice || choice->empty()) return std::nullopt;
    return commands::path_text(choice->front());
}

namespace commands {

Answer pick_images(CommandHost& host, const CommandCall& call) {
    // No start folder is given, so fallback_folder alone decides where this dialog opens.
    shell::FileDialog d = file_dialog(call.window_label, "変換する画像を選択", std::nullopt);
    d.kind = shell::FileDialogKind::OpenFiles;
    d.fallback_folder = shell::UserFolder::Pictures;
    d.filters.push_back({"画像", {kImageExtensions.begin(), kImageExtensions.end()}});
    shell::FileChoice choice = host.show_file_dialog(std::move(d));
    Json list = Json::array();
    // A cancelled dialog answers with an empty list, the same answer as choosing nothing, not an
    // error.
    if (choice)
        for (const std::string& p : *choice) list.push_back(path_text(p));
    return value_answer(list);
}

Answer pick_folder(CommandHost& host, const CommandCall& call) {
    auto title = string_arg(call, "title");
    if (!title) return unexpected(title.error());
    auto folder = optional_string_arg(call, "folder");
    if (!folder) return unexpected(folder.error());
    auto chosen = choose_folder(host, call.window_label, std::move(*title), *folder);
    // Null in the answer means the dialog was cancelled; a bad title or folder argument has
    // already returned an error.
    return value_answer(chosen ? Json(*chosen) : Json(nullptr));
}

}  // namespace commands

}  // namespace pixmill
