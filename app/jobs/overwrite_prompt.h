#pragma once

// The question asked before a job replaces an existing file.

#include "shell/dialogs.h"

#include <filesystem>

namespace pixmill {

// Title "Pixmill", a warning, OK "上書き" and Cancel "スキップ", no parent.
shell::MessageDialog overwrite_dialog(const std::filesystem::path& existing);

// Shows the dialog on the main thread and waits for the answer; true only
// for "上書き". Once |cancel| is set (and Dialogs::end_withdrawn has run) the
// dialog ends as "スキップ". Never call it on the main thread. Inline, so that
// the job library needs the shell's dialogs only in a program that has a
// window.
inline bool confirm_overwrite(shell::Dialogs* dialogs, const std::filesystem::path& existing,
                              const std::atomic<bool>* cancel = nullptr) {
    // Without the dialog plugin no answer can come; nothing is overwritten
    // without a yes.
    if (!dialogs) return false;
    shell::MessageDialog d = overwrite_dialog(existing);
    d.withdrawn = cancel;
    return dialogs->message_blocking(std::move(d)) == shell::MessageAnswer::Ok;
}

}  // namespace pixmill
