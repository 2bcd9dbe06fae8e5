#pragma once

#include <functional>
#include <wx/app.h>
#include <wx/window.h>

namespace ui {

// Queues fn on the user-interface thread; callable from any thread.
// After close_posting() (the application is ending) posts are dropped, so a
// late background thread never reaches a half-destroyed application.
void post_to_ui(std::function<void()> fn);
void close_posting();

// A closed window lingers until the toolkit deletes it; posts that land on it
// in that time are dropped by asking this.
inline bool still_open(wxWindow& w) { return !wxTheApp || !wxTheApp->IsScheduledForDestruction(&w); }

}  // namespace ui
