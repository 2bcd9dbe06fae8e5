// The rules behind sizes that follow the screen's scale and the fonts.
#include "ui/sizing.h"

#include <gtest/gtest.h>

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

TEST(ColumnWidth, DesignWidthUnlessTheTextNeedsMore) {
    EXPECT_EQ(ui::column_width(90, 70, 16), 90);
    EXPECT_EQ(ui::column_width(90, 74, 16), 90);
    EXPECT_EQ(ui::column_width(90, 75, 16), 91);
    EXPECT_EQ(ui::column_width(135, 110, 24), 135);
    EXPECT_EQ(ui::column_width(90, 0, 16), 90) << "no text, no need";
}

}  // namespace
}  // namespace test
