/*
 * Table tests for the layout file format, the layout a save records, the minimum size and the
 * monitor test. Each case is run through the function and compared with the expected layout or
 * with no layout.
 */
#include "app/lib/window_layout.h"

#include <gtest/gtest.h>

namespace pixmill {
namespace {

// The cases cover both root forms, partial fields left at zero, two byte order marks, and unknown
// keys that repeat or hold nested values. They also cover failures: a sixth array element, a
// repeated known key, trailing text, null or non-boolean values, and unknown values that are not
// valid JSON (a lone surrogate escape, an out-of-range 1e999, a truncated container).
TEST(WindowLayoutFile, ReadTable) {
    struct Case {
        const char* text;
        std::optional<WindowLayout> want;
    } cases[] = {
        {R"({"left":212.0,"top":96.5,"width":940.0,"height":780.0,"maximized":false})",
         WindowLayout{212, 96.5, 940, 780, false}},
        {R"({"width":1000,"height":800})", WindowLayout{0, 0, 1000, 800, false}},
        {"[10, 20, 1000, 800, true]", WindowLayout{10, 20, 1000, 800, true}},
        {"[10, 20]", WindowLayout{10, 20, 0, 0, false}},
        {"\xEF\xBB\xBF\xEF\xBB\xBF {\"left\":-5, \"other\":[1,{}], \"other\":2} \n",
         WindowLayout{-5, 0, 0, 0, false}},
        {"[1,2,3,4,true,6]", std::nullopt},
        {R"({"left":1,"left":2})", std::nullopt},
        {R"({"left":1} x)", std::nullopt},
        {R"({"top":null})", std::nullopt},
        {R"({"maximized":1})", std::nullopt},
        {R"({"Left":"a"})", WindowLayout{}},
        {"", std::nullopt},
        {"\"x\"", std::nullopt},
        {R"({"other":{"a":[1,2,"\ud800"]},"left":1})", std::nullopt},
        {R"({"other":[1e999],"left":1})", std::nullopt},
        {R"({"left":1,"other":[1,})", std::nullopt},
        {R"([1,2,3,4,true,})", std::nullopt},
        {R"({"left":1,"other":{"left":"x","maximized":3}})", WindowLayout{1, 0, 0, 0, false}},
    };
    // The input text is printed with any failing case.
    for (const auto& c : cases) EXPECT_EQ(read_window_layout(c.text), c.want) << c.text;
}

TEST(WindowLayoutFile, WriteIsCompactWithWholeNumbersKeepingFraction) {
    EXPECT_EQ(write_window_layout({150, 90, 1000, 700, false}),
              R"({"left":150.0,"top":90.0,"width":1000.0,"height":700.0,"maximized":false})");
    // 1e300 * 1e300 overflows to infinity, which is written as null, while -12.25 keeps its exact
    // fraction.
    EXPECT_EQ(write_window_layout({-12.25, 0, 1e300 * 1e300, 700, true}),
              R"({"left":-12.25,"top":0.0,"width":null,"height":700.0,"maximized":true})");
}

TEST(WindowLayoutSave, NextLayoutTable) {
    // A maximized window keeps the previous geometry but sets the flag. With no previous layout,
    // geometry stays zero. A minimized window changes nothing, not even the flag. A failed
    // position query keeps the previous layout.
    const WindowLayout prev{10, 20, 1200, 900, false};
    struct Case {
        std::optional<WindowLayout> previous;
        WindowState state;
        WindowLayout want;
    } cases[] = {
        // Scale 2: physical values halve.
        {prev, {false, false, 2.0, {{300, 180}}, {{2000, 1400}}}, {150, 90, 1000, 700, false}},
        {prev, {true, false, 2.0, {{0, 0}}, {{4000, 3000}}}, {10, 20, 1200, 900, true}},
        {std::nullopt, {true, false, 1.0, {{0, 0}}, {{4000, 3000}}}, {0, 0, 0, 0, true}},
        {WindowLayout{10, 20, 1200, 900, true},
         {false, true, 1.0, {{5, 5}}, {{800, 600}}},
         {10, 20, 1200, 900, true}},
        {prev, {false, false, 1.0, std::nullopt, {{800, 600}}}, prev},
    };
    for (const auto& c : cases) EXPECT_EQ(next_window_layout(c.previous, c.state), c.want);
}

TEST(WindowLayoutStart, UsableSizeAndMonitorTests) {
    // The size limit is inclusive: 720 by 560 passes, and one unit less on either side fails.
    EXPECT_FALSE(layout_usable(std::nullopt));
    EXPECT_FALSE(layout_usable(WindowLayout{0, 0, 719, 800, false}));
    EXPECT_FALSE(layout_usable(WindowLayout{0, 0, 800, 559, false}));
    EXPECT_TRUE(layout_usable(WindowLayout{0, 0, 720, 560, false}));

    // One 1920x1080 monitor at scale 2 (960x540 logical) and one beside it.
    std::vector<MonitorArea> monitors = {{0, 0, 1920, 1080, 2.0}, {1920, 0, 1920, 1080, 1.0}};
    // Each case gives left, top and width; the height is fixed at 600 and does not enter the test.
    // With width 800, left -699 gives left + width - 100 = 1 > 0, while -700 gives 0 and fails.
    struct Case {
        double left, top, width;
        bool on;
    } cases[] = {
        {100, 100, 800, true},  {859, 0, 800, true},    // 859 + 100 < 960
        {1820, 0, 800, true},                           // on the second monitor
        {3900, 0, 800, false},                          // right of everything
        {-699, 0, 800, true},                           // just over 100 units still on the first
        {-700, 0, 800, false},  {100, -1, 800, false},  // above the top edge
        {100, 489, 800, true},                          // 489 + 50 < 540
        {100, 490, 800, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(position_on_some_monitor({c.left, c.top, c.width, 600, false}, monitors), c.on)
            << c.left << "," << c.top;
    // An empty monitor list never matches.
    EXPECT_FALSE(position_on_some_monitor({100, 100, 800, 600, false}, {}));
}

}  // namespace
}  // namespace pixmill
