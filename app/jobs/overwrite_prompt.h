#pragma once

// The question asked before a job replaces an existing file.

#include "shell/dialogs.h"

#include <filesystem>

namespace pixmill {

// Title "Pixmill", a warning, OK "上書き" and Cancel "スキップ", no parent.
shell::MessageDialog overwrite_dialog(const std::filesystem::path& existing);

// Shows the dialog on the main thread and waits for the answer; true only
// for "上書き". Never call it on the main thread. Inline, so that the job
// library needs the shell's dialogs only in a program that has a window.
inline bool confirm_overwrite(shell::Dialogs* dialogs, const std::filesystem::path& existing) {
    // Without the dialog plugin no answer can come; nothing is overwritten
    // without a yes.
    if (!dialogs) return false;
    return dialogs->message_blocking(overwrite_dialog(existing)) == shell::MessageAnswer::Ok;
}

}  // namespace pixmill
