/*
 * Builds the warning dialog that asks whether to replace an existing file, showing that file's
 * path as valid UTF-8 text.
 */
#include "app/jobs/overwrite_prompt.h"

#include "core/src/base/text.h"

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

}  // namespace pixmill
