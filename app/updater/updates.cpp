/*
 * Backs the update commands: checking for an update, installing one, and the JSON and messages
 * they answer with. Each command builds a fresh Updater through an UpdaterFactory and turns each
 * failure into a message with the same prefix. check_update first requires an updater entry with a
 * non-blank public key. install_update requires that no jobs remain, then runs check, folder
 * check, download, signature check, install and restart in that order.
 */
#include "app/updater/updates.h"

#include "core/src/base/json.h"
#include "core/src/base/text.h"

namespace pixmill {

// A missing version or note is written as null, so an empty UpdateInfo gives
// {"version":null,"notes":null}.
std::string update_info_json(const UpdateInfo& info) {
    // Texts that are no UTF-8 come out with replacement characters.
    json::Writer w(false);
    w.open('{');
    const std::pair<std::string_view, const std::optional<std::string>&> fields[] = {
        {"version", info.version}, {"notes", info.notes}};
    for (const auto& [key, text] : fields) {
        w.begin_member(key);
        if (text)
            w.string(*text);
        else
            w.null();
    }
    w.close('}');
    return w.take();
}

// True only for an object whose "updater" entry is an object with a string "pubkey" that is not
// all white space; {"updater":{"pubkey":"  "}} gives false.
bool can_update(const nlohmann::json& plugins) {
    if (!plugins.is_object()) return false;
    auto updater = plugins.find("updater");
    if (updater == plugins.end() || !updater->is_object()) return false;
    auto pubkey = updater->find("pubkey");
    if (pubkey == updater->end() || !pubkey->is_string()) return false;
    return !trim_white_space(pubkey->get_ref<const std::string&>()).empty();
}

std::string update_error_message(std::string_view failure) {
    return "更新できませんでした: " + std::string(failure);
}

UpdaterFactory updater_factory(nlohmann::json plugins) {
    // The plugin JSON is moved into the closure, and each call builds a new Updater from it.
    // Without an "updater" entry, an empty object goes to updater_options_from_config.
    return [plugins = std::move(plugins)]() -> Result<Updater, UpdaterError> {
        nlohmann::json entry = nlohmann::json::object();
        if (plugins.is_object() && plugins.contains("updater")) entry = plugins["updater"];
        auto options = updater_options_from_config(entry);
        if (!options) return unexpected(std::move(options).error());
        return Updater::create(std::move(options).value());
    };
}

Result<UpdateInfo, std::string> check_update(const nlohmann::json& plugins,
                                             const UpdaterFactory& make_updater) {
    if (!can_update(plugins)) return unexpected(std::string("このアプリでは、更新の確認を使えません。"));
    auto updater = make_updater();
    if (!updater) return unexpected(update_error_message(updater.error().text));
    auto found = updater->check();
    if (!found) return unexpected(update_error_message(found.error().text));
    UpdateInfo info;
    if (const auto& update = found.value()) {
        info.version = update->version;
        // Notes made only of white space are dropped, so notes stays unset rather than blank.
        if (update->notes && !trim_white_space(*update->notes).empty()) info.notes = update->notes;
    }
    return info;
}

std::string install_update(const InstallUpdateHooks& hooks) {
    // Refused while the hooks report any job, before an updater is even made.
    if (!hooks.jobs_empty()) return "変換が終わってから、もう一度更新してください。";
    auto updater = hooks.make_updater();
    if (!updater) return update_error_message(updater.error().text);
    auto found = updater->check();
    if (!found) return update_error_message(found.error().text);
    // Having no newer version is answered with a message, not with an updater error.
    if (!found.value()) return "新しいバージョンはありません。";
    const Update& update = *found.value();
    // Saved before any later step can refuse, so the layout is kept however
    // the update ends.
    hooks.save_window_layout();
    // A folder that is no application folder of ours is never replaced:
    // refused before anything is downloaded.
    if (auto folder = updater->check_install_folder(); !folder)
        return update_error_message(folder.error().text);

    // The signature from the update found by check is verified against the downloaded archive
    // before anything is installed.
    auto archive = updater->download(update);
    if (!archive) return update_error_message(archive.error().text);
    if (auto verified = updater->verify(*archive, update.signature); !verified)
        return update_error_message(verified.error().text);
    if (auto installed = updater->install(*archive); !installed)
        return update_error_message(installed.error().text);
    auto restarted = updater->restart();
    return update_error_message(restarted.error().text);
}

}  // namespace pixmill
