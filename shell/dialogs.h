#pragma once

// The dialog plugin: message dialogs with two custom buttons, open and save
// panels. Panels are shown on the main thread; the blocking forms are for
// other threads, which wait while the main thread goes on.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pixmill::shell {

class App;

enum class MessageKind { Info, Warning, Error };

// Ok only for the OK button; every other way the dialog ends is Cancel.
enum class MessageAnswer { Ok, Cancel };

struct MessageDialog {
    std::string title;
    std::string message;
    MessageKind kind = MessageKind::Warning;
    std::string ok_label = "OK";
    std::string cancel_label = "Cancel";
    MessageAnswer default_answer = MessageAnswer::Ok;  // the button Return presses
    std::string parent_label;                          // window label; empty for none
    bool on_top = false;                               // kept above every other window
    // Once set, the question is moot: the dialog ends as cancelled, at once
    // when it is set before the dialog shows, else at end_withdrawn(). Must
    // outlive the dialog.
    const std::atomic<bool>* withdrawn = nullptr;
};

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot; letter case is ignored
};

enum class FileDialogKind { OpenFiles, OpenFile, OpenFolder, Save };

// One of the user's folders (XDG user dirs); a folder that is not set or
// does not exist gives the home folder.
enum class UserFolder { Home, Pictures, Documents };

struct FileDialog {
    FileDialogKind kind = FileDialogKind::OpenFile;
    std::string title;
    std::string parent_label;                 // window label; empty for none
    std::optional<std::string> start_folder;  // used only when it names a folder
    std::vector<FileFilter> filters;
    std::optional<std::string> default_name;        // save panels only
    UserFolder fallback_folder = UserFolder::Home;  // the start folder when `start_folder` is not one
};

// The chosen paths in the panel's order, or nullopt when it was cancelled.
using FileChoice = std::optional<std::vector<std::string>>;

// The path of `folder` for this user.
std::string user_folder_path(UserFolder folder);

// The dialogs on screen; dialogs.cpp.
struct OpenDialogs;

class Dialogs {
public:
    explicit Dialogs(App& app);
    ~Dialogs();

    // Main thread; `done` runs once on the main thread when the dialog ends.
    void show_message(MessageDialog dialog, std::function<void(MessageAnswer)> done);
    void show_file(FileDialog dialog, std::function<void(FileChoice)> done);

    // Any thread but the main one: shows the dialog there and waits for it.
    // On the main thread they answer Cancel / nullopt at once, since waiting
    // there would stop the dialog itself.
    MessageAnswer message_blocking(MessageDialog dialog);
    FileChoice file_blocking(FileDialog dialog);

    // Main thread: the program is ending. Every open dialog ends as if
    // cancelled, and every later one is cancelled before it shows.
    void end_all();
    // Main thread: every open message dialog whose `withdrawn` is set ends
    // as cancelled.
    void end_withdrawn();

private:
    App& m_app;
    std::unique_ptr<OpenDialogs> m_open;
};

}  // namespace pixmill::shell
