#pragma once

// The program's own icon (app/icon/sendefang.svg) for its windows: the title
// bar, the taskbar and Alt+Tab.

#include <cstddef>
#include <vector>

class wxIconBundle;
class wxTopLevelWindow;

namespace ui {

// One rasterised size of the icon as a PNG file's bytes (built in on GTK;
// Windows takes the icon from the program's resources).
struct IconPng {
    int size;
    const unsigned char* data;
    std::size_t length;
};
const std::vector<IconPng>& icon_pngs();

// Every size of the icon.
wxIconBundle app_icons();
// Gives a top-level window the icon.
void set_app_icon(wxTopLevelWindow& window);

}  // namespace ui
