#pragma once

// The opener plugin: shows a file or folder selected in the file manager.

#include <functional>
#include <string>

namespace pixmill::shell {

class App;

enum class RevealMethod {
    FileManager,   // org.freedesktop.FileManager1.ShowItems answered
    ParentFolder,  // no file manager answered; the parent folder was opened
    Failed,        // neither worked
};

class Opener {
public:
    explicit Opener(App& app) : m_app(app) {}
    // Any thread. `done` (optional) runs on the main thread with the way
    // taken and, for Failed, why the folder could not be opened.
    void reveal(std::string path, std::function<void(RevealMethod, const std::string& error)> done = {});

private:
    App& m_app;
};

}  // namespace pixmill::shell
