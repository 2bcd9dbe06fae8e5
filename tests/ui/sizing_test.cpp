// The rules behind sizes that follow the screen's scale and the fonts.
#include "ui/sizing.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace test {
namespace {

using ui::Extent;

TEST(FrameSize, DesignSizeWhenTheContentFitsAndTheScreenHasRoom) {
    EXPECT_EQ(ui::initial_frame_size({1060, 790}, {900, 600}, {1280, 1024}), (Extent{1060, 790}));
    // At 150 % the design size is 1590 by 1185 and stays so on a large screen.
    EXPECT_EQ(ui::initial_frame_size({1590, 1185}, {1350, 900}, {2560, 1400}), (Extent{1590, 1185}));
}

TEST(FrameSize, GrowsToWhatLargerFontsNeed) {
    EXPECT_EQ(ui::initial_frame_size({1060, 790}, {1200, 850}, {1280, 1024}), (Extent{1200, 850}));
    EXPECT_EQ(ui::initial_frame_size({1060, 790}, {1100, 700}, {1280, 1024}), (Extent{1100, 790}));
}

TEST(FrameSize, StaysInsideTheWorkArea) {
    // A 1920 by 1080 laptop at 150 %: as wide as designed, as tall as the screen allows.
    EXPECT_EQ(ui::initial_frame_size({1590, 1185}, {1350, 900}, {1920, 1040}), (Extent{1590, 1040}));
    EXPECT_EQ(ui::initial_frame_size({1060, 790}, {1400, 900}, {1280, 800}), (Extent{1280, 800}));
    // A work area the system could not tell limits nothing.
    EXPECT_EQ(ui::initial_frame_size({1060, 790}, {900, 600}, {0, 0}), (Extent{1060, 790}));
}

// A change of scale: the frame's old rectangle, its old size at the new scale,
// what its content needs, the work area of its monitor, and where it ends.
struct ScaleChangeCase {
    const char* what;
    ui::Box frame;
    Extent scaled, needed;
    ui::Box work_area;
    ui::Box expected;
};

class FrameAfterScaleChange : public ::testing::TestWithParam<ScaleChangeCase> {};

TEST_P(FrameAfterScaleChange, LiesInsideTheWorkArea) {
    const ScaleChangeCase& c = GetParam();
    const ui::Box got = ui::frame_after_scale_change(c.frame, c.scaled, c.needed, c.work_area);
    EXPECT_EQ(got, c.expected) << c.what << ": got " << got.x << "," << got.y << " " << got.width << "x"
                               << got.height;
    if (c.work_area.width > 0 && c.work_area.height > 0) {
        EXPECT_GE(got.x, c.work_area.x) << c.what;
        EXPECT_GE(got.y, c.work_area.y) << c.what;
        EXPECT_LE(got.x + got.width, c.work_area.x + c.work_area.width) << c.what;
        EXPECT_LE(got.y + got.height, c.work_area.y + c.work_area.height) << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrameAfterScaleChange,
    ::testing::Values(
        // From a 100 % monitor to a 1920 by 1080 laptop at 150 % beside it (its
        // taskbar takes 40 pixels): as tall as the work area, moved up into it.
        ScaleChangeCase{"onto a laptop at 150 %", {2100, 150, 1060, 790}, {1590, 1185}, {1350, 900},
                        {1920, 0, 1920, 1040}, {1920, 0, 1590, 1040}},
        // The same laptop to the left of the monitor the frame comes from: it may
        // not stay partly on the monitor it left.
        ScaleChangeCase{"onto a laptop on the left", {1500, 200, 1060, 790}, {1590, 1185}, {1350, 900},
                        {0, 0, 1920, 1040}, {330, 0, 1590, 1040}},
        // A 1280 by 1024 screen at 150 %: the frame is held to the whole work area.
        ScaleChangeCase{"onto a small screen", {100, 100, 1060, 790}, {1590, 1185}, {1350, 900},
                        {0, 0, 1280, 984}, {0, 0, 1280, 984}},
        // Room enough: the frame grows about its centre and stays where it is.
        ScaleChangeCase{"with room around it", {600, 400, 1060, 790}, {1590, 1185}, {1350, 900},
                        {0, 0, 3840, 2120}, {335, 203, 1590, 1185}},
        // Back to 100 %: the frame shrinks about its centre, as far as its content allows.
        ScaleChangeCase{"back to 100 %", {165, 0, 1590, 1040}, {1060, 693}, {900, 740},
                        {0, 0, 2560, 1400}, {430, 150, 1060, 740}},
        // A work area beyond the origin: a monitor above the main one, which the
        // frame reached with its foot still on the main one.
        ScaleChangeCase{"onto a monitor above", {200, -300, 1060, 790}, {1325, 988}, {1000, 700},
                        {0, -1440, 2560, 1400}, {68, -1028, 1325, 988}},
        // Sticking out to the left and the top of a monitor with room.
        ScaleChangeCase{"sticking out above and left", {-400, -100, 1060, 790}, {1060, 790}, {900, 600},
                        {0, 0, 1920, 1040}, {0, 0, 1060, 790}},
        // A work area the system could not tell limits nothing.
        ScaleChangeCase{"without a work area", {100, 100, 1060, 790}, {1590, 1185}, {1350, 900},
                        {0, 0, 0, 0}, {-165, -97, 1590, 1185}}));

TEST(ColumnWidth, DesignWidthUnlessTheTextNeedsMore) {
    EXPECT_EQ(ui::column_width(90, 70, 16), 90);
    EXPECT_EQ(ui::column_width(90, 74, 16), 90);
    EXPECT_EQ(ui::column_width(90, 75, 16), 91);
    EXPECT_EQ(ui::column_width(135, 110, 24), 135);
    EXPECT_EQ(ui::column_width(90, 0, 16), 90) << "no text, no need";
}

// The list's columns at 150 %: Nr., Sender, Sendung, Titel, Datum, Länge, DL, Status.
const std::vector<int> AT_150 = {68, 135, 278, 465, 135, 105, 53, 150};  // 1389 in all
// Titel gives way first, then Sendung, then Sender.
const std::vector<ui::GivesWay> NAMES = {{3, 200}, {2, 150}, {1, 100}};

struct RoomCase {
    const char* what;
    int room;
    std::vector<int> expected;
};

class ColumnsForRoom : public ::testing::TestWithParam<RoomCase> {};

TEST_P(ColumnsForRoom, TitleGivesWayFirst) {
    const RoomCase& c = GetParam();
    const std::vector<int> got = ui::columns_for_room(AT_150, NAMES, c.room);
    EXPECT_EQ(got, c.expected) << c.what;
    const int total = std::accumulate(got.begin(), got.end(), 0);
    const int least = std::accumulate(AT_150.begin(), AT_150.end(), 0) - (465 - 200) - (278 - 150) - (135 - 100);
    if (c.room >= least)
        EXPECT_LE(total, c.room) << c.what << ": the list would scroll";
    else
        EXPECT_EQ(total, least) << c.what << ": below every minimum the list scrolls";
    // Numbers, dates, lengths, marks and the status never give way.
    for (int col : {0, 4, 5, 6, 7}) EXPECT_EQ(got[col], AT_150[col]) << c.what << ", column " << col;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ColumnsForRoom,
    ::testing::Values(
        RoomCase{"room to spare", 1500, AT_150},
        RoomCase{"exactly enough", 1389, AT_150},
        // A 1280 pixel wide frame at 150 %: the list's client area is about 1240 wide.
        RoomCase{"a 1280 by 1024 screen", 1240, {68, 135, 278, 316, 135, 105, 53, 150}},
        RoomCase{"Titel at its minimum", 1124, {68, 135, 278, 200, 135, 105, 53, 150}},
        RoomCase{"then Sendung", 1000, {68, 135, 154, 200, 135, 105, 53, 150}},
        RoomCase{"Sendung at its minimum", 996, {68, 135, 150, 200, 135, 105, 53, 150}},
        RoomCase{"then Sender", 980, {68, 119, 150, 200, 135, 105, 53, 150}},
        RoomCase{"all at their minimum", 961, {68, 100, 150, 200, 135, 105, 53, 150}},
        RoomCase{"less than every minimum", 700, {68, 100, 150, 200, 135, 105, 53, 150}},
        RoomCase{"no room at all", 0, {68, 100, 150, 200, 135, 105, 53, 150}}));

TEST(ColumnsForRoom, AColumnNarrowerThanItsMinimumKeepsItsWidth) {
    // A title column already narrower than its minimum neither grows nor shrinks;
    // the next column gives way instead.
    EXPECT_EQ(ui::columns_for_room({50, 100, 150}, {{1, 120}, {2, 100}}, 250), (std::vector<int>{50, 100, 100}));
    // A column the list does not have is passed over.
    EXPECT_EQ(ui::columns_for_room({50, 100, 150}, {{7, 10}, {2, 100}}, 280), (std::vector<int>{50, 100, 130}));
}

}  // namespace
}  // namespace test
