/*
 * Shows GTK message dialogs and file panels, each ending through a callback, and lets other
 * threads wait on them. Every open dialog puts an OpenDialog, a cancel action plus an optional
 * withdrawn flag, on a shared list, and its response handler takes it off again. end_withdrawn
 * cancels those whose flag is set; end_all marks the program as ending and cancels the rest, after
 * which new requests answer cancelled without showing anything. The blocking variants post the
 * showing to the main thread and wait on a future.
 */
#include "shell/dialogs.h"

#include <algorithm>
#include <future>

#include "shell/src/app_impl.h"

namespace pixmill::shell {

// Setup puts a new Dialogs in the app's internals, replacing any earlier one, and never fails.
Plugin dialog_plugin() {
    return {"dialog", [](App& app) -> Result<void, std::string> {
                app.internals().dialogs = std::make_unique<Dialogs>(app);
                return {};
            }};
}

// An empty label or an unknown window gives no parent, so the dialog is shown unparented and not
// modal.
static GtkWindow* parent_of(App& app, const std::string& label) {
    if (label.empty()) return nullptr;
    Window* w = app.window(label);
    return w ? w->gtk_window() : nullptr;
}

// One dialog on screen: how to end it as cancelled.
struct OpenDialog {
    // Must end the dialog through its normal response path, since that path is what takes the
    // entry off the list.
    std::function<void()> cancel;
    // Not owned here; the requester sets it once the answer no longer matters.
    const std::atomic<bool>* withdrawn = nullptr;
};

struct OpenDialogs {
    // Once set, show_message and show_file answer cancelled at once.
    bool ended = false;  // the program is ending
    std::vector<OpenDialog*> list;
};

Dialogs::Dialogs(App& app) : m_app(app), m_open(std::make_unique<OpenDialogs>()) {}
Dialogs::~Dialogs() = default;

// --- Message dialog -------------------------------------------------------------------

struct MessageDone {
    // Owned by the "response" connection and freed by its destroy notify; entry lives inside it so
    // its address stays fixed while listed.
    std::function<void(MessageAnswer)> done;
    OpenDialogs* open;
    OpenDialog entry;
};

// Removes every copy of the entry and does nothing when it is absent, so the response handler and
// the destroy notify may both call it.
static void forget(OpenDialogs* open, OpenDialog* entry) {
    open->list.erase(std::remove(open->list.begin(), open->list.end(), entry), open->list.end());
}

static void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* d = static_cast<MessageDone*>(data);
    forget(d->open, &d->entry);
    // Taken out first: destroying the dialog can run delete_message_done and free d, which would
    // otherwise answer a second time.
    auto callback = std::exchange(d->done, nullptr);
    gtk_widget_destroy(GTK_WIDGET(dialog));
    // Runs after the dialog is gone, so the callback may open another one.
    if (callback) callback(response == GTK_RESPONSE_OK ? MessageAnswer::Ok : MessageAnswer::Cancel);
}

// Also runs when the dialog goes with its parent, unanswered: that ends it
// as cancelled, and the list must not keep it for end_all.
static void delete_message_done(gpointer data, GClosure*) {
    auto* d = static_cast<MessageDone*>(data);
    forget(d->open, &d->entry);
    auto callback = std::exchange(d->done, nullptr);
    delete d;
    // The callback runs after d is freed, so it may touch the list freely.
    if (callback) callback(MessageAnswer::Cancel);
}

// The loop relies on each cancel taking its entry off the list; otherwise it would never end.
void Dialogs::end_all() {
    m_open->ended = true;
    // Each cancel takes its dialog off the list.
    while (!m_open->list.empty()) m_open->list.back()->cancel();
}

void Dialogs::end_withdrawn() {
    // Collected first because each cancel erases from the list being walked.
    std::vector<OpenDialog*> moot;
    for (OpenDialog* d : m_open->list)
        if (d->withdrawn && d->withdrawn->load()) moot.push_back(d);
    for (OpenDialog* d : moot) d->cancel();
}

void Dialogs::show_message(MessageDialog d, std::function<void(MessageAnswer)> done) {
    // Answers synchronously, before any widget exists, when the program is ending or the request
    // was already withdrawn.
    if (m_open->ended || (d.withdrawn && d.withdrawn->load())) return done(MessageAnswer::Cancel);
    GtkMessageType type = d.kind == MessageKind::Info    ? GTK_MESSAGE_INFO
                          : d.kind == MessageKind::Error ? GTK_MESSAGE_ERROR
                                                         : GTK_MESSAGE_WARNING;
    GtkWindow* parent = parent_of(m_app, d.parent_label);
    // Modal and destroyed with the parent only when there is one; a dialog destroyed that way ends
    // through delete_message_done as cancelled.
    GtkWidget* dialog = gtk_message_dialog_new(
        parent, static_cast<GtkDialogFlags>(parent ? GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT : 0),
        type, GTK_BUTTONS_NONE, "%s", d.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), d.title.c_str());
    // Cancel is added before OK, so it sits first in the button row.
    GtkWidget* cancel =
        gtk_dialog_add_button(GTK_DIALOG(dialog), d.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
    GtkWidget* ok = gtk_dialog_add_button(GTK_DIALOG(dialog), d.ok_label.c_str(), GTK_RESPONSE_OK);
    const bool ok_default = d.default_answer == MessageAnswer::Ok;
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), ok_default ? GTK_RESPONSE_OK : GTK_RESPONSE_CANCEL);
    // Return presses the default button, wherever focus would start.
    gtk_widget_grab_focus(ok_default ? ok : cancel);
    if (d.on_top) gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    auto* state = new MessageDone{std::move(done), m_open.get(), {}};
    // The raw dialog pointer stays valid while the entry is listed, since the response and the
    // destroy notify both unlist it.
    state->entry.cancel = [dialog] { gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL); };
    state->entry.withdrawn = d.withdrawn;
    m_open->list.push_back(&state->entry);
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_message_response), state, delete_message_done,
                          GConnectFlags(0));
    gtk_window_present(GTK_WINDOW(dialog));
}

// --- File panels ---------------------------------------------------------------------------

// "jpg" -> "*.[jJ][pP][gG]", so that the filter ignores letter case.
static std::string case_free_pattern(std::string_view ext) {
    std::string pattern = "*.";
    // Letters become a bracket of both cases, other characters are copied, and glob metacharacters
    // get a backslash, so "mp4" gives "*.[mM][pP]4".
    for (char c : ext) {
        char lo = static_cast<char>(g_ascii_tolower(c)), up = static_cast<char>(g_ascii_toupper(c));
        if (lo == up) {
            if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') pattern += '\\';
            pattern += c;
        } else {
            pattern += '[';
            pattern += lo;
            pattern += up;
            pattern += ']';
        }
    }
    return pattern;
}

// Freed only in on_file_response, which both the "response" signal and the cancel action reach.
struct FileDone {
    std::function<void(FileChoice)> done;
    OpenDialogs* open;
    OpenDialog entry;
};

static void on_file_response(GtkNativeDialog* native, gint response, gpointer data) {
    auto* done = static_cast<FileDone*>(data);
    forget(done->open, &done->entry);
    // Keeps any later "response" from reaching state about to be freed.
    g_signal_handlers_disconnect_by_data(native, data);
    FileChoice choice;
    if (response == GTK_RESPONSE_ACCEPT) {
        // An accepted panel always yields a list, possibly empty when every item is remote; only a
        // cancel yields nullopt.
        choice.emplace();
        GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(native));
        for (GSList* f = files; f; f = f->next) {
            if (char* path = g_file_get_path(G_FILE(f->data))) {  // remote items have no path
                choice->push_back(path);
                g_free(path);
            }
        }
        g_slist_free_full(files, g_object_unref);
    }
    auto callback = std::exchange(done->done, nullptr);
    delete done;
    // Drops the reference from gtk_file_chooser_native_new.
    g_object_unref(native);
    // Called last, after the state and the panel are released, so it may open another panel, as
    // the save retry does.
    if (callback) callback(std::move(choice));
}

static bool has_listed_extension(const std::string& path, const std::vector<FileFilter>& filters) {
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
    std::string name = path.substr(path.rfind('/') + 1);
    std::size_t dot = name.rfind('.');
    // No dot, or only a leading one as in ".hidden", counts as no extension.
    if (dot == std::string::npos || dot == 0) return false;
    // Extensions compare case-insensitively, so "/a/Photo.JPG" matches "jpg".
    for (const FileFilter& f : filters)
        for (const std::string& ext : f.extensions)
            if (g_ascii_strcasecmp(name.c_str() + dot + 1, ext.c_str()) == 0) return true;
    return false;
}

std::string user_folder_path(UserFolder folder) {
    const char* path = nullptr;
    if (folder == UserFolder::Pictures) path = g_get_user_special_dir(G_USER_DIRECTORY_PICTURES);
    if (folder == UserFolder::Documents) path = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
    // An unset or non-existent special folder falls back to the home folder.
    if (path && g_file_test(path, G_FILE_TEST_IS_DIR)) return path;
    return g_get_home_dir();
}

void Dialogs::show_file(FileDialog d, std::function<void(FileChoice)> done) {
    if (m_open->ended) return done(std::nullopt);
    // A save panel keeps to its filters: a name without a listed extension
    // gets the first one, and when that name is taken the panel asks again,
    // where replacing it is confirmed.
    if (d.kind == FileDialogKind::Save && !d.filters.empty() && !d.filters[0].extensions.empty()) {
        // With filters [{"PNG", ["png"]}], a typed "/home/a/shot" becomes "/home/a/shot.png"; if
        // that is free it is the answer, else the panel reopens there with that name so the
        // replacement is confirmed. Cancels and multiple files pass through unchanged. Captures
        // this, so the Dialogs must outlive the panel.
        done = [this, d, done = std::move(done)](FileChoice choice) mutable {
            if (!choice || choice->size() != 1 || has_listed_extension(choice->front(), d.filters))
                return done(std::move(choice));
            std::string path = choice->front() + "." + d.filters[0].extensions[0];
            if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) return done(FileChoice{{path}});
            FileDialog again = d;
            again.start_folder = path.substr(0, path.rfind('/'));
            again.default_name = path.substr(path.rfind('/') + 1);
            // The new panel has the same filters, so its answer goes through this check again, and
            // an ended program answers it cancelled.
            show_file(std::move(again), std::move(done));
        };
    }
    GtkFileChooserAction action = d.kind == FileDialogKind::OpenFolder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                  : d.kind == FileDialogKind::Save     ? GTK_FILE_CHOOSER_ACTION_SAVE
                                                                       : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkWindow* parent = parent_of(m_app, d.parent_label);
    GtkFileChooserNative* native =
        gtk_file_chooser_native_new(d.title.c_str(), parent, action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    // Modal only with a parent to block.
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), parent != nullptr);
    gtk_file_chooser_set_select_multiple(chooser, d.kind == FileDialogKind::OpenFiles);
    // Without a folder of its own the GTK chooser opens in its recent list,
    // where a typed path is not taken.
    std::string start = d.start_folder && g_file_test(d.start_folder->c_str(), G_FILE_TEST_IS_DIR)
                            ? *d.start_folder
                            : user_folder_path(d.fallback_folder);
    gtk_file_chooser_set_current_folder(chooser, start.c_str());
    // Folder panels take no filters.
    if (d.kind != FileDialogKind::OpenFolder) {
        for (const FileFilter& f : d.filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, f.name.c_str());
            for (const std::string& ext : f.extensions)
                gtk_file_filter_add_pattern(filter, case_free_pattern(ext).c_str());
            gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
        }
    }
    if (d.kind == FileDialogKind::Save) {
        // GTK asks before replacing an existing file, which the reopened panel depends on.
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (d.default_name) gtk_file_chooser_set_current_name(chooser, d.default_name->c_str());
    }
    auto* state = new FileDone{std::move(done), m_open.get(), {}};
    // on_file_response frees state and unrefs native, so nothing may use this entry after the
    // call.
    state->entry.cancel = [native, state] {
        gtk_native_dialog_hide(GTK_NATIVE_DIALOG(native));
        on_file_response(GTK_NATIVE_DIALOG(native), GTK_RESPONSE_CANCEL, state);
    };
    m_open->list.push_back(&state->entry);
    g_signal_connect(native, "response", G_CALLBACK(on_file_response), state);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

// --- Waiting from other threads -----------------------------------------------------------

// A dialog whose callback is dropped unanswered (the program is ending) leaves
// a broken promise; that counts as a cancel.
template <class T, class Show>
static T wait_on_main(T cancelled, Show show) {
    // Blocking here would stall the very thread that must show the dialog, so the main thread gets
    // the cancelled value at once.
    if (on_main_thread()) return cancelled;
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> future = promise->get_future();
    post_to_main([promise, show = std::move(show)]() mutable {
        show([promise](T answer) { promise->set_value(std::move(answer)); });
    });
    // Leaves the posted task and the answer callback as the only owners: if they are dropped
    // unanswered, the promise dies and get throws broken_promise.
    promise.reset();
    try {
        return future.get();
    } catch (const std::future_error&) {
        return cancelled;
    }
}

// Waits on the calling thread for the answer; Cancel from the main thread or when the dialog is
// dropped. The Dialogs must outlive the wait.
MessageAnswer Dialogs::message_blocking(MessageDialog dialog) {
    return wait_on_main<MessageAnswer>(MessageAnswer::Cancel,
                                       [this, dialog = std::move(dialog)](auto answer) mutable {
                                           show_message(std::move(dialog), std::move(answer));
                                       });
}

// As message_blocking, with nullopt standing for a cancelled or dropped panel.
FileChoice Dialogs::file_blocking(FileDialog dialog) {
    return wait_on_main<FileChoice>(std::nullopt, [this, dialog = std::move(dialog)](auto answer) mutable {
        show_file(std::move(dialog), std::move(answer));
    });
}

}  // namespace pixmill::shell
