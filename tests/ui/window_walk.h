#pragma once
// The real main window as a program of its own, walked through by a timer and
// then left open for something outside to look at it: a screenshot
// (screenshot_main.cpp) or a screen reader (a11y_main.cpp). Reaches no
// network: the walk brings its own services.

#include "ui/main_window.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace walk {

// One step, run on a timer tick; false: not yet, it runs again on the next tick.
using Step = std::function<bool(ui::Sendefang&)>;

// Types the term into the search field and presses Enter.
Step search(std::string term);
// Once no search runs, does fn.
Step after_search(std::function<void(ui::Sendefang&)> fn);

struct Walk {
    std::filesystem::path root;  // the program's folder is made in it
    bool remove_root = false;    // when the program ends
    ui::WindowServices services; // search and the like; the rest do nothing
    std::vector<Step> steps;
    int settle_ticks = 0;        // after the last step, for posted updates to land
};

// Runs the window under the toolkit's own main loop, the steps one per tick
// of 50 ms; then prints "ready" and waits until the window is closed.
[[noreturn]] void run(int argc, char** argv, Walk plan);

}  // namespace walk
