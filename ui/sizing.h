#pragma once

// Sizes that follow the screen's scale and the fonts. The window's design
// sizes are for 96 dpi and grow with the scale (FromDIP); where a text at a
// larger font needs more room still, the text wins, and the frame stays on
// the screen.

#include <vector>

namespace ui {

struct Extent {
    int width = 0;
    int height = 0;
    friend bool operator==(const Extent&, const Extent&) = default;
};

// A rectangle on the screen: a frame, or a monitor's work area.
struct Box {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    friend bool operator==(const Box&, const Box&) = default;
};

// The frame's size at start: its design size at the screen's scale, grown to
// what its content needs, and no larger than the screen's work area.
Extent initial_frame_size(Extent design, Extent needed, Extent work_area);

// The frame once the scale of its monitor changed (it was moved to another
// monitor, or the monitor's scale was set anew): its old size at the new
// scale (`scaled`), grown to what its content needs, no larger than the
// monitor's work area; centred where it stood, then moved only as far as it
// takes to lie inside the work area, so the bands at its foot stay above the
// taskbar. A work area of 0 limits nothing.
Box frame_after_scale_change(Box frame, Extent scaled, Extent needed, Box work_area);

// A list column's width: its design width at the screen's scale, or the
// widest text it shows with the cell's margins when that is wider.
int column_width(int design, int widest_text, int margins);

// A column that shortens its texts with "…", and how narrow it may become.
struct GivesWay {
    int column = 0;
    int minimum = 0;
};

// The columns' widths in a list whose client area is `room` wide. While the
// wanted widths fit they stand; otherwise the columns in `gives_way` give up
// what is missing, one after another and each down to its minimum, so the
// other columns stay whole and in view. Only when all of those are at their
// minimum are the columns wider than the room, and the list scrolls.
std::vector<int> columns_for_room(const std::vector<int>& wanted, const std::vector<GivesWay>& gives_way,
                                  int room);

}  // namespace ui
