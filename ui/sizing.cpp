#include "ui/sizing.h"

#include <algorithm>
#include <numeric>

namespace ui {

namespace {

// A work area the system could not tell (0) limits nothing.
int fit(int design, int needed, int available) {
    const int wanted = std::max(design, needed);
    return available > 0 ? std::min(wanted, available) : wanted;
}

// Where a span of `length` starts when it keeps the centre of the span
// [start, start + old_length) and then lies inside [lo, lo + room).
int place(int start, int old_length, int length, int lo, int room) {
    const int centred = start + (old_length - length) / 2;
    if (room <= 0) return centred;
    return std::clamp(centred, lo, lo + room - length);
}

}  // namespace

Extent initial_frame_size(Extent design, Extent needed, Extent work_area) {
    return {fit(design.width, needed.width, work_area.width),
            fit(design.height, needed.height, work_area.height)};
}

Box frame_after_scale_change(Box frame, Extent scaled, Extent needed, Box work_area) {
    const Extent size = initial_frame_size(scaled, needed, {work_area.width, work_area.height});
    return {place(frame.x, frame.width, size.width, work_area.x, work_area.width),
            place(frame.y, frame.height, size.height, work_area.y, work_area.height), size.width, size.height};
}

int column_width(int design, int widest_text, int margins) {
    return widest_text > 0 ? std::max(design, widest_text + margins) : design;
}

std::vector<int> columns_for_room(const std::vector<int>& wanted, const std::vector<GivesWay>& gives_way,
                                  int room) {
    std::vector<int> widths = wanted;
    int excess = std::accumulate(widths.begin(), widths.end(), 0) - room;
    for (const GivesWay& g : gives_way) {
        if (excess <= 0) break;
        if (g.column < 0 || g.column >= static_cast<int>(widths.size())) continue;
        int& width = widths[g.column];
        const int given = std::clamp(width - g.minimum, 0, excess);
        width -= given;
        excess -= given;
    }
    return widths;
}

}  // namespace ui
