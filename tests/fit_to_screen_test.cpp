// SPDX-License-Identifier: MIT
// The displayed size and place, worked out by hand (fit_cases.hpp) for the
// frames openbox, xfwm4 and mutter put around the window on a 1920x1080
// screen.
#include "fit_cases.hpp"
#include "fit_to_screen.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace handWorked;

class Fit : public testing::TestWithParam<FitCase> { };

TEST_P(Fit, IsTheLargestSizeThatFitsWithTheAspectKept)
{
    const FitCase& c = GetParam();
    EXPECT_EQ(fitToScreen(c.image, c.room, c.frame), c.shown);
}

INSTANTIATE_TEST_SUITE_P(Sizes, Fit, testing::ValuesIn(fits),
                         [](const testing::TestParamInfo<FitCase>& info) { return std::string(info.param.name); });

TEST(Placement, CentresTheWindowFrameIncluded)
{
    // Frame 202x172: (1920 - 202) / 2 = 859, (1080 - 172) / 2 = 454, and the
    // client area starts inside the frame's left and top edges.
    EXPECT_EQ(centredInRoom({200, 150}, {0, 0, 1920, 1080}, openbox), cv::Point(860, 474));
    // A panel of 32 rows above the work area; a window that fills it.
    EXPECT_EQ(centredInRoom({1920, 1011}, {0, 32, 1920, 1048}, mutter), cv::Point(0, 69));
    // Odd margins round down: (1920 - 1569 - 10) / 2 = 170.5.
    EXPECT_EQ(centredInRoom({1569, 1046}, {0, 0, 1920, 1080}, xfwm4), cv::Point(175, 29));
    // Wider than the room: its left edge on the room's, the title reachable;
    // (1080 - 121) / 2 = 479.
    EXPECT_EQ(centredInRoom({3000, 100}, {100, 0, 1820, 1080}, openbox), cv::Point(101, 499));
}

struct CentreCase {
    const char* name;
    cv::Size shown;
    cv::Rect room;
    FrameExtents frame;
    cv::Point corner;
};
std::ostream& operator<<(std::ostream& os, const CentreCase& c)
{
    return os << c.name;
}

class Centre : public testing::TestWithParam<CentreCase> { };

TEST_P(Centre, PutsTheFrameInTheMiddleOfTheRoom)
{
    const CentreCase& c = GetParam();
    EXPECT_EQ(centredInRoom(c.shown, c.room, c.frame), c.corner);
}

INSTANTIATE_TEST_SUITE_P(
    Rooms, Centre,
    testing::Values(
        // A second monitor to the right: 1920 + 1 + (1280 - 202) / 2 = 2460,
        // 20 + (1024 - 172) / 2 = 446.
        CentreCase {"right_monitor", {200, 150}, {1920, 0, 1280, 1024}, openbox, {2460, 446}},
        // Below a panel: 5 + (1920 - 210) / 2 = 860, 32 + 29 + (1048 - 184) / 2 = 493.
        CentreCase {"below_a_panel", {200, 150}, {0, 32, 1920, 1048}, xfwm4, {860, 493}},
        // Taller than the room: its top edge on the room's, 32 + 37.
        CentreCase {"taller_than_the_room", {100, 3000}, {0, 32, 1920, 1048}, mutter, {910, 69}},
        CentreCase {"taller_than_the_screen", {200, 2000}, {0, 0, 1920, 1080}, openbox, {860, 20}},
        // Wider than a room to the right: its left edge on the room's.
        CentreCase {"wider_than_the_right_monitor", {3000, 100}, {1920, 0, 1280, 1024}, noFrame, {1920, 462}},
        // (1080 - 101) / 2 = 489.5: odd margins round down, up and down alike.
        CentreCase {"odd_vertical_margin", {100, 101}, {0, 0, 1920, 1080}, noFrame, {910, 489}}),
    [](const testing::TestParamInfo<CentreCase>& info) { return std::string(info.param.name); });

} // namespace
