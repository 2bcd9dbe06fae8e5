#pragma once

// A download job's progress on the program's taskbar button: the job's share
// done across all its episodes, red while a failed episode's box waits, and
// nothing once the job has ended. Windows shows it; elsewhere nothing does.

#include "catalogue/episode.h"
#include "download/episode_state.h"

#include <memory>
#include <optional>
#include <vector>

class wxFrame;

namespace ui {

// The seam: what the job does with the button (tests record it).
class TaskbarButton {
public:
    virtual ~TaskbarButton() = default;
    virtual void set_range(int range) = 0;
    virtual void set_value(int value) = 0;
    virtual void set_error(bool error) = 0;  // red, or back to the normal colour
    virtual void clear() = 0;                // no progress shown
};

// The frame's wxTaskBarButton on Windows, a button that shows nothing elsewhere.
std::shared_ptr<TaskbarButton> system_taskbar_button(wxFrame& frame);

// Turns a job's reports into the button's states, on the user-interface
// thread: each episode counts 100 steps, its download the first half and its
// conversion the rest. Conversions run beside later downloads, so episodes
// end in any order.
class JobProgress {
public:
    // A job over the given episodes starts; without a button nothing is shown.
    void begin(std::shared_ptr<TaskbarButton> button, std::vector<catalogue::Episode> episodes);
    // The job gave an episode a state: loading (its download runs: the
    // gauge is its own), converting, or one of its ends.
    void marked(const catalogue::Episode& episode, download::EpisodeState state);
    // The running download's gauge (0 to 100); nullopt leaves the bar as it is.
    void gauge(std::optional<double> percent);
    // A failed episode's box opens and closes; boxes may wait on each other.
    void error_box_opened();
    void error_box_closed();
    // The job has ended; the bar goes once no error box waits any more.
    void end();

private:
    void _show(int value);
    void _show_steps();

    std::shared_ptr<TaskbarButton> _button;
    std::vector<catalogue::Episode> _episodes;
    std::vector<int> _steps;    // of each episode, 0 to 100
    std::vector<bool> _started;
    int _episode = 0;           // whose download runs
    int _value = 0;
    int _waiting_boxes = 0;
    bool _ended = true;
};

}  // namespace ui
