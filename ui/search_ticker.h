#pragma once

// The status line's animation while a new search runs: a chain of one-shot
// 2-second timers. Once stopped, no tick of it reaches the status line, also
// one already posted.

#include <functional>
#include <wx/event.h>
#include <wx/timer.h>

namespace ui {

class SearchTicker : public wxEvtHandler {
public:
    using Show = std::function<void(const wxString& text, int gauge)>;
    // running: whether the search still runs; show: puts a tick on the status line.
    SearchTicker(std::function<bool()> running, Show show);

    void start();
    void stop();
    bool armed() const { return _timer.IsRunning(); }

private:
    void _on_tick(wxTimerEvent& event);

    std::function<bool()> _running;
    Show _show;
    wxTimer _timer;
    int _tick = 0;
    unsigned _generation = 0;  // ticks of a stopped ticker are dropped
};

}  // namespace ui
