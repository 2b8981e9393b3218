#include "jobs/overwrite_prompt.h"

#include "base/text.h"

namespace pixmill {

shell::MessageDialog overwrite_dialog(const std::filesystem::path& existing) {
    shell::MessageDialog d;
    d.title = "Pixmill";
    d.message = "同じ名前のファイルがあります。上書きしますか？\n\n" + to_valid_utf8(existing.string());
    d.kind = shell::MessageKind::Warning;
    d.ok_label = "上書き";
    d.cancel_label = "スキップ";
    return d;
}

bool confirm_overwrite(shell::Dialogs* dialogs, const std::filesystem::path& existing) {
    // Without the dialog plugin no answer can come; nothing is overwritten
    // without a yes.
    if (!dialogs) return false;
    return dialogs->message_blocking(overwrite_dialog(existing)) == shell::MessageAnswer::Ok;
}

}  // namespace pixmill
