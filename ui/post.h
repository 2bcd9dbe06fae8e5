#pragma once

#include <functional>

namespace ui {

// Queues fn on the user-interface thread; callable from any thread.
// After close_posting() (the application is ending) posts are dropped, so a
// late background thread never reaches a half-destroyed application.
void post_to_ui(std::function<void()> fn);
void close_posting();

}  // namespace ui
