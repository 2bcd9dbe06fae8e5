#pragma once

// Sizes that follow the screen's scale and the fonts. The window's design
// sizes are for 96 dpi and grow with the scale (FromDIP); where a text at a
// larger font needs more room still, the text wins, and the frame stays on
// the screen.

namespace ui {

struct Extent {
    int width = 0;
    int height = 0;
    friend bool operator==(const Extent&, const Extent&) = default;
};

// The frame's size at start: its design size at the screen's scale, grown to
// what its content needs, and no larger than the screen's work area.
Extent initial_frame_size(Extent design, Extent needed, Extent work_area);

// A list column's width: its design width at the screen's scale, or the
// widest text it shows with the cell's margins when that is wider.
int column_width(int design, int widest_text, int margins);

}  // namespace ui
