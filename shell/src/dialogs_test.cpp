/*
 * Drives the shell's dialogs end to end through a running test app. In most cases a worker thread
 * makes a blocking request, a driver thread finds the dialog by its exact title and sends keys
 * with xdotool, and the main thread pumps the GTK loop until the answer arrives. The fixture gives
 * each test a fresh app and a scratch folder that it deletes afterwards. The other tests cover the
 * callback forms: ending every dialog or only the withdrawn ones, a question outliving its parent
 * window, picks leaving no recent-files list, and reading user folders from the XDG directory
 * list.
 */
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "shell/tests/gui_harness.h"

namespace pixmill::shell::test {
namespace {

// mkdtemp fills in the XXXXXX in the buffer itself, so the buffer holds the created path; on
// failure an empty string comes back, and every caller asserts against that.
std::string make_temp_dir() {
    char dir_template[] = "/tmp/pixmill-dialog-XXXXXX";
    return mkdtemp(dir_template) ? dir_template : "";
}

// Runs `ask` on a worker thread (as commands do) while xdotool answers the
// dialog titled `title` with `keys`; pumps the main loop meanwhile.
template <class T>
T answer_with_keys(std::function<T()> ask, const std::string& title, std::vector<std::string> keys,
                   bool& driven, std::string& log) {
    // Left empty until the worker's call returns, which is how the pump below knows the dialog has
    // been answered.
    std::optional<T> answer;
    // The blocking call runs off the main thread because, on the main thread, it answers at once
    // without showing anything (see MessageOnTheMainThreadDoesNotWait).
    std::thread worker([&] { answer = ask(); });
    std::thread driver([&] {
        // Keys go in separate calls: chained after a search, xdotool would send
        // them to every matching window instead of typing through XTEST.
        // A window of the same title that is going away can still be found;
        // focusing it fails, so the search is tried again.
        for (int attempt = 0; attempt < 5 && !driven; ++attempt) {
            // The name is anchored as ^title$ so only a window with exactly this title matches;
            // --sync makes xdotool wait for the window to appear before focusing it.
            driven = run_child({"xdotool", "search", "--sync", "--onlyvisible", "--limit", "1", "--name",
                                "^" + title + "$", "windowfocus", "--sync"},
                               20) == 0;
            if (!driven) {
                log += "focus attempt " + std::to_string(attempt) + " failed; ";
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // lets the panel list its folder
        for (auto& k : keys) {
            std::vector<std::string> argv = {"xdotool"};
            // A key given as "type:text" is typed as text, e.g. "type:mine" types m, i, n, e; any
            // other string is sent as one key chord such as "ctrl+a".
            if (k.rfind("type:", 0) == 0)
                argv.insert(argv.end(), {"type", "--delay", "20", k.substr(5)});
            else
                argv.insert(argv.end(), {"key", k});
            bool sent = run_child(argv, 20) == 0;
            if (!sent) log += "key " + k + " failed; ";
            // driven ends true only if focusing worked and every key was sent; the tests report
            // the log when it is false.
            driven = sent && driven;
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
        }
    });
    // The main loop has to run for the dialog to appear and answer, so it is pumped here while the
    // two threads work.
    bool done = pump_until([&] { return answer.has_value(); }, 40);
    // The driver is joined before any clean-up so its keys cannot land on the dialog after the
    // Escape below.
    driver.join();
    if (!done) {
        log += "no answer in time; ";
        // Close whatever is still open so the worker can end.
        (void)run_child({"xdotool", "search", "--limit", "1", "--name", "^" + title + "$", "windowfocus"},
                        10);
        (void)run_child({"xdotool", "key", "Escape"}, 10);
        // A shorter second wait gives the Escape time to reach the dialog and the worker time to
        // return.
        pump_until([&] { return answer.has_value(); }, 10);
    }
    worker.join();
    return *answer;
}

// Each test gets a newly started app with a dialogs service and its own scratch folder under /tmp.
class Dialog : public ::testing::Test {
protected:
    void SetUp() override {
        t = start_test_app();
        ASSERT_NE(t, nullptr);
        ASSERT_NE(t->app->dialogs(), nullptr);
        dir = make_temp_dir();
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override {
        // The folder is removed only if it was created, since SetUp may have stopped before that.
        if (!dir.empty()) (void)run_child({"rm", "-rf", dir});
    }
    std::unique_ptr<TestApp> t;
    std::string dir;
};

TEST_F(Dialog, MessageButtons) {
    struct Case {
        const char* name;
        std::vector<std::string> keys;
        MessageAnswer expected;
        // Defaults to Ok, so only the cases that name a second answer change the default button.
        MessageAnswer default_answer = MessageAnswer::Ok;
    };
    // The labels "_Overwrite" and "_Skip" give the mnemonics alt+o and alt+s; Return picks
    // whichever answer is the default, and Escape cancels whatever the default is.
    const Case cases[] = {
        {"OK by its mnemonic", {"alt+o"}, MessageAnswer::Ok},
        {"cancel by its mnemonic", {"alt+s"}, MessageAnswer::Cancel},
        {"Return takes the default, OK", {"Return"}, MessageAnswer::Ok},
        {"Escape cancels", {"Escape"}, MessageAnswer::Cancel},
        {"Return takes the default, cancel", {"Return"}, MessageAnswer::Cancel, MessageAnswer::Cancel},
        {"OK by its mnemonic when cancel is the default",
         {"alt+o"},
         MessageAnswer::Ok,
         MessageAnswer::Cancel},
    };
    for (const Case& c : cases) {
        bool driven = false;
        std::string log;
        MessageDialog d;
        d.title = "Shell question";
        // A multi-line, non-ASCII message with a path, so the keys are checked against a dialog
        // laid out like a real overwrite question.
        d.message = "同じ名前のファイルがあります。上書きしますか？\n\n/tmp/x.png";
        d.ok_label = "_Overwrite";
        d.cancel_label = "_Skip";
        d.default_answer = c.default_answer;
        Dialogs* dialogs = t->app->dialogs();
        // The title passed to the driver must equal d.title, or the anchored window search finds
        // nothing.
        MessageAnswer a = answer_with_keys<MessageAnswer>([&] { return dialogs->message_blocking(d); },
                                                          "Shell question", c.keys, driven, log);
        EXPECT_TRUE(driven) << c.name << ": " << log;
        EXPECT_EQ(a, c.expected) << c.name << ": " << log;
    }
}

// Called from the main thread, the blocking forms come back at once: a message as Cancel and a
// file panel as no choice.
TEST_F(Dialog, MessageOnTheMainThreadDoesNotWait) {
    EXPECT_EQ(t->app->dialogs()->message_blocking(MessageDialog{}), MessageAnswer::Cancel);
    EXPECT_EQ(t->app->dialogs()->file_blocking(FileDialog{}), std::nullopt);
}

TEST_F(Dialog, FilePanels) {
    // The images lie apart from the folder: a folder in the selection would
    // make Return open it instead of accepting.
    const std::string images = dir + "/images";
    ASSERT_EQ(mkdir(images.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
    // notes.txt is left out by the Images filter in the first case, and two.PNG is still picked,
    // so the filter matches extensions regardless of case.
    for (const char* f : {"one.png", "two.PNG", "three.jpg", "notes.txt"})
        std::ofstream(images + "/" + f) << "x";

    struct Case {
        const char* name;
        FileDialog dialog;
        std::vector<std::string> keys;
        FileChoice expected;
    };
    FileDialog files{
        FileDialogKind::OpenFiles, "Pick images", "main", images, {{"Images", {"png", "jpg"}}}, {}};
    FileDialog folder{FileDialogKind::OpenFolder, "Pick folder", "main", dir, {}, {}};
    FileDialog save{FileDialogKind::Save, "Save presets",        "main", dir,
                    {{"JSON", {"json"}}}, "pixmill-presets.json"};
    // The start folder does not exist; the case types a full path into the location entry, so the
    // panel must still open and accept it.
    FileDialog one{FileDialogKind::OpenFile, "Pick one", "", std::string("/nonexistent/folder"), {}, {}};
    // Expected picks follow the panel's sorting, one, three, two, and not the order the files were
    // created in; each save case starts in dir, so the default or typed name lands there.
    const Case cases[] = {
        {"several files, in the panel's order, filtered",
         files,
         {"ctrl+a", "Return"},
         std::vector<std::string>{images + "/one.png", images + "/three.jpg", images + "/two.PNG"}},
        {"a folder",
         folder,
         {"ctrl+l", "type:" + dir + "/sub", "Delete", "Return"},
         std::vector<std::string>{dir + "/sub"}},
        {"a save path with the default name in the start folder",
         save,
         {"Return"},
         std::vector<std::string>{dir + "/pixmill-presets.json"}},
        {"a save name without its extension gets it",
         save,
         {"ctrl+a", "type:mine", "Return"},
         std::vector<std::string>{dir + "/mine.json"}},
        {"one file by its path",
         one,
         {"ctrl+l", "type:" + images + "/notes.txt", "Return"},
         std::vector<std::string>{images + "/notes.txt"}},
        {"cancelled", files, {"Escape"}, std::nullopt},
    };
    for (const Case& c : cases) {
        bool driven = false;
        std::string log;
        Dialogs* dialogs = t->app->dialogs();
        // A local copy, so the worker's lambda refers to an object that lives for the whole call.
        FileDialog d = c.dialog;
        FileChoice choice = answer_with_keys<FileChoice>([&] { return dialogs->file_blocking(d); }, d.title,
                                                         c.keys, driven, log);
        EXPECT_TRUE(driven) << c.name << ": " << log;
        EXPECT_EQ(choice, c.expected) << c.name << ": " << log;
    }
}

// GTK would list each pick in recently-used.xbel in the user's data folder:
// nothing is written there, neither a new list nor over another program's.
TEST(Dialogs, PicksLeaveNoRecentFilesList) {
    std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    const std::string data = dir + "/data", images = dir + "/images";
    std::filesystem::create_directories(images);
    std::ofstream(images + "/one.png") << "x";
    // Set before the app starts, because GLib reads XDG_DATA_HOME once and keeps the result; the
    // assert two lines down checks that it took.
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    auto t = start_test_app();
    ASSERT_NE(t, nullptr);
    const std::string list = data + "/recently-used.xbel";
    ASSERT_EQ(std::string(g_get_user_data_dir()), data) << "GLib read the data folder before the test set it";
    // The data folder is created only now, so in the first case a list can appear only if
    // something writes one.
    std::filesystem::create_directories(data);

    // The recent manager says "changed" where it would write the list.
    GtkRecentManager* recent = gtk_recent_manager_get_default();
    int changes = 0;
    // The unary + turns the captureless lambda into a plain function pointer for G_CALLBACK; with
    // _swapped, &changes arrives as the lambda's only argument.
    gulong handler = g_signal_connect_swapped(recent, "changed", G_CALLBACK(+[](int* n) { ++*n; }), &changes);
    const std::string others =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xbel version=\"1.0\"><bookmark "
        "href=\"file:///elsewhere/x.txt\"/></xbel>\n";
    struct Case {
        const char* name;
        std::optional<std::string> before;  // the list before the pick; nullopt: none
    };
    // The order matters: the first case needs no list on disk, and the second case writes one that
    // stays afterwards.
    const Case cases[] = {{"no list yet", std::nullopt}, {"another program's list", others}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the second case writes the other program's list before its pick; the first relies
        // on no list existing yet.
        if (c.before) std::ofstream(list) << *c.before;
        bool driven = false;
        std::string log;
        FileDialog one{FileDialogKind::OpenFile, "Pick one", "main", images, {}, {}};
        Dialogs* dialogs = t->app->dialogs();
        // Counted from before the pick: GTK may take it before the panel's answer comes back.
        const int changes_before = changes;
        FileChoice choice =
            answer_with_keys<FileChoice>([&] { return dialogs->file_blocking(one); }, one.title,
                                         {"ctrl+l", "type:" + images + "/one.png", "Return"}, driven, log);
        ASSERT_EQ(choice, FileChoice(std::vector<std::string>{images + "/one.png"})) << log;
        // Waiting for "changed" shows that GTK has taken the pick, so the checks below look at the
        // files after a write would have happened.
        ASSERT_TRUE(pump_until([&] { return changes > changes_before; }, 20)) << "GTK never took the pick";
        t->app->handle_pending();
        if (!c.before) {
            EXPECT_FALSE(std::filesystem::exists(list));
        } else {
            std::ifstream in(list);
            std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // The file must still match byte for byte what was written before the pick.
            EXPECT_EQ(now, *c.before);
        }
    }
    // The handler is disconnected before changes goes out of scope, since the default recent
    // manager outlives this test.
    g_signal_handler_disconnect(recent, handler);
    std::filesystem::remove_all(dir);
}

// At quit every question and panel on screen ends as cancelled, and so does
// one that comes after.
TEST(Dialogs, EndingAllCancelsWhatIsOpenAndWhatComesLater) {
    auto t = start_test_app();
    ASSERT_NE(t, nullptr);
    Dialogs* dialogs = t->app->dialogs();
    // True while a visible window has exactly this title; the anchors keep other titles from
    // matching.
    auto on_screen = [](const char* title) {
        return run_child({"xdotool", "search", "--onlyvisible", "--name", std::string("^") + title + "$"},
                         10) == 0;
    };
    MessageDialog question;
    question.title = "Question";
    question.message = "?";
    question.ok_label = "上書き";
    question.cancel_label = "スキップ";
    std::optional<MessageAnswer> answered;
    // The callback forms return at once; the answer arrives later through the callback.
    dialogs->show_message(question, [&](MessageAnswer a) { answered = a; });
    std::optional<FileChoice> picked;
    dialogs->show_file(FileDialog{FileDialogKind::OpenFile, "Pick one", "main", std::nullopt, {}, {}},
                       [&](FileChoice c) { picked = std::move(c); });
    ASSERT_TRUE(pump_until([&] { return on_screen("Question") && on_screen("Pick one"); }, 30));

    // end_all answers both requests during the call itself: the checks that follow run without
    // pumping the loop.
    dialogs->end_all();
    EXPECT_EQ(answered, MessageAnswer::Cancel);
    ASSERT_TRUE(picked.has_value());
    EXPECT_EQ(*picked, std::nullopt);
    // The windows take a while to vanish, so the loop is pumped until neither is found.
    EXPECT_TRUE(pump_until([&] { return !on_screen("Question") && !on_screen("Pick one"); }, 30));

    std::optional<MessageAnswer> later;
    dialogs->show_message(question, [&](MessageAnswer a) { later = a; });
    // After end_all a new request is answered Cancel inside show_message itself, before anything
    // is shown.
    EXPECT_EQ(later, MessageAnswer::Cancel);
    std::optional<FileChoice> later_pick;
    dialogs->show_file(FileDialog{FileDialogKind::OpenFile, "Pick one", "main", std::nullopt, {}, {}},
                       [&](FileChoice c) { later_pick = std::move(c); });
    ASSERT_TRUE(later_pick.has_value());
    EXPECT_EQ(*later_pick, std::nullopt);
}

// A question whose answer no longer matters (its job was cancelled) ends as
// cancelled: at once when it would show, or when the withdrawn ones are
// ended; any other question stays.
TEST(Dialogs, WithdrawnQuestionsEndAsCancelled) {
    auto t = start_test_app();
    ASSERT_NE(t, nullptr);
    Dialogs* dialogs = t->app->dialogs();
    auto on_screen = [](const std::string& title) {
        return run_child({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}, 10) == 0;
    };
    // Builds a question tied to a withdrawal flag; nullptr gives a question that no flag can
    // withdraw.
    auto question = [](const std::string& title, const std::atomic<bool>* withdrawn) {
        MessageDialog d;
        d.title = title;
        d.message = "?";
        d.withdrawn = withdrawn;
        return d;
    };
    std::atomic<bool> moot{true};
    std::optional<MessageAnswer> early;
    dialogs->show_message(question("Moot", &moot), [&](MessageAnswer a) { early = a; });
    // The flag was already set, so the question is cancelled inside show_message and never
    // appears.
    EXPECT_EQ(early, MessageAnswer::Cancel);

    std::atomic<bool> cancel{false};
    std::optional<MessageAnswer> withdrawn, other;
    dialogs->show_message(question("Withdrawn", &cancel), [&](MessageAnswer a) { withdrawn = a; });
    dialogs->show_message(question("Other", nullptr), [&](MessageAnswer a) { other = a; });
    ASSERT_TRUE(pump_until([&] { return on_screen("Withdrawn") && on_screen("Other"); }, 30));
    // This call finds the flag still false and must leave the question open.
    dialogs->end_withdrawn();
    EXPECT_FALSE(withdrawn.has_value()) << "withdrawn before its flag was set";
    cancel = true;
    // With the flag set, only the withdrawn question is ended; Other keeps waiting until end_all.
    dialogs->end_withdrawn();
    EXPECT_EQ(withdrawn, MessageAnswer::Cancel);
    EXPECT_TRUE(pump_until([&] { return !on_screen("Withdrawn"); }, 30));
    EXPECT_FALSE(other.has_value());
    EXPECT_TRUE(on_screen("Other"));
    dialogs->end_all();
    EXPECT_EQ(other, MessageAnswer::Cancel);
}

// A question whose parent window goes first ends with it, unanswered: it
// counts as cancelled, and ending every dialog at quit no longer reaches it.
TEST(Dialogs, QuestionGoneWithItsParentIsCancelledAndForgotten) {
    auto t = start_test_app();
    ASSERT_NE(t, nullptr);
    auto other = build_other_window(*t, "Other");
    ASSERT_TRUE(other) << other.error();
    // The question below is tied to this window by its parent_label.
    ASSERT_TRUE((*other)->show());
    Dialogs* dialogs = t->app->dialogs();
    MessageDialog question;
    question.title = "Question of the other window";
    question.message = "?";
    question.parent_label = "other";
    std::optional<MessageAnswer> answered;
    dialogs->show_message(question, [&](MessageAnswer a) { answered = a; });
    ASSERT_TRUE(pump_until(
        [] {
            return run_child(
                       {"xdotool", "search", "--onlyvisible", "--name", "^Question of the other window$"},
                       10) == 0;
        },
        30));

    // Destroying the parent window takes the question with it; after pending work is handled it
    // must be answered Cancel.
    gtk_widget_destroy(GTK_WIDGET((*other)->gtk_window()));
    t->app->handle_pending();
    EXPECT_EQ(answered, MessageAnswer::Cancel);
    dialogs->end_all();
    // The answer is still Cancel after end_all, which no longer holds this question.
    EXPECT_EQ(answered, MessageAnswer::Cancel);
}

// Points HOME and XDG_CONFIG_HOME at a scratch folder whose user-dirs.dirs names an existing
// Pictures folder and a missing Documents folder.
TEST(Dialogs, UserFoldersFromTheUsersDirectoryList) {
    std::string home = make_temp_dir();
    ASSERT_FALSE(home.empty());
    std::filesystem::create_directories(home + "/conf");
    std::filesystem::create_directories(home + "/Bilder");
    std::ofstream(home + "/conf/user-dirs.dirs")
        << "XDG_PICTURES_DIR=\"$HOME/Bilder\"\nXDG_DOCUMENTS_DIR=\"$HOME/Missing\"\n";
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/conf").c_str(), 1);
    // GLib caches the special folders, so the cache is reloaded to pick up the new environment and
    // list.
    g_reload_user_special_dirs_cache();
    struct Case {
        UserFolder folder;
        std::string expected;
    };
    // A folder that the list names but that is missing falls back to the home folder, like Home
    // itself.
    const Case cases[] = {
        {UserFolder::Pictures, home + "/Bilder"},
        {UserFolder::Documents, home},  // named, but not there
        {UserFolder::Home, home},
    };
    for (const Case& c : cases) EXPECT_EQ(user_folder_path(c.folder), c.expected) << c.expected;
    std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace pixmill::shell::test
