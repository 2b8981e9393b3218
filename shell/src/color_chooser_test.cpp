#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <thread>

#include "shell/tests/gui_harness.h"

namespace pixmill::shell::test {
namespace {

// The window is 640 x 480, centred on the 1280 x 1024 screen: its page starts
// at (320, 272).
constexpr int kPageLeft = 320, kPageTop = 272;

GtkWidget* open_color_chooser() {
    GtkWidget* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next)
        if (GTK_IS_COLOR_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
            found = GTK_WIDGET(w->data);
    g_list_free(windows);
    return found;
}

// A colour field opens GTK's colour chooser titled with the field's label
// (WebKit's own is titled "Select Color" in every language); the colour
// chosen there becomes the field's value, a cancelled chooser leaves it, and
// the field opens it again after either.
TEST(ColorChooser, TitledWithTheFieldsLabel) {
    struct Case {
        const char* field;
        std::string title;
        const char* choose;  // nullptr: cancel
        const char* value;   // the field's value afterwards
    };
    const Case cases[] = {
        {"tint", "背景の色", "#ff0000", "#ff0000"},
        {"margin", "余白の色", nullptr, "#ffffff"},                           // the one label of its row
        {"bare", g_dgettext("gtk30", "Select a Color"), nullptr, "#000000"},  // the page has several labels
        // A field opens its chooser again after it was answered or cancelled.
        {"margin", "余白の色", "#00ff00", "#00ff00"},
        {"margin", "余白の色", nullptr, "#00ff00"},
        {"tint", "背景の色", nullptr, "#ff0000"},
    };
    auto t = start_test_app();
    ASSERT_NE(t, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        auto at = run_js(*t->main,
                         std::string("const r = document.getElementById('") + c.field +
                             "').getBoundingClientRect();"
                             "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];");
        ASSERT_TRUE(at) << at.error();
        int status = -1;
        std::thread driver([&] {
            status = run_child({"xdotool", "mousemove", std::to_string(kPageLeft + (*at)[0].get<int>()),
                                std::to_string(kPageTop + (*at)[1].get<int>()), "click", "1"},
                               15);
        });
        GtkWidget* dialog = nullptr;
        bool opened = pump_until([&] { return (dialog = open_color_chooser()) != nullptr; }, 20);
        driver.join();
        EXPECT_EQ(status, 0);
        ASSERT_TRUE(opened);
        EXPECT_EQ(std::string(gtk_window_get_title(GTK_WINDOW(dialog))), c.title);
        if (c.choose) {
            GdkRGBA rgba;
            ASSERT_TRUE(gdk_rgba_parse(&rgba, c.choose));
            gtk_color_chooser_set_rgba(GTK_COLOR_CHOOSER(dialog), &rgba);
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
        } else {
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        }
        EXPECT_TRUE(pump_until([] { return open_color_chooser() == nullptr; }, 10));
        const std::string read = std::string("return document.getElementById('") + c.field + "').value;";
        bool settled = pump_until(
            [&] {
                auto v = run_js(*t->main, read, 2);
                return v && *v == c.value;
            },
            10);
        auto value = run_js(*t->main, read);
        EXPECT_TRUE(settled) << (value ? value->dump() : value.error());
    }
}

}  // namespace
}  // namespace pixmill::shell::test
