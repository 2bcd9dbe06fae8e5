#include "ui/sizing.h"

#include <algorithm>

namespace ui {

namespace {

// A work area the system could not tell (0) limits nothing.
int fit(int design, int needed, int available) {
    const int wanted = std::max(design, needed);
    return available > 0 ? std::min(wanted, available) : wanted;
}

}  // namespace

Extent initial_frame_size(Extent design, Extent needed, Extent work_area) {
    return {fit(design.width, needed.width, work_area.width),
            fit(design.height, needed.height, work_area.height)};
}

int column_width(int design, int widest_text, int margins) {
    return widest_text > 0 ? std::max(design, widest_text + margins) : design;
}

}  // namespace ui
