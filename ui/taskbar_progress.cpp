#include "ui/taskbar_progress.h"

#include <algorithm>
#include <wx/frame.h>

#ifdef __WXMSW__
#include <wx/taskbarbutton.h>
#endif

namespace ui {
namespace {

#ifdef __WXMSW__
class WindowsButton final : public TaskbarButton {
public:
    explicit WindowsButton(wxFrame& frame) : _frame(&frame) {}

    void set_range(int range) override {
        if (wxTaskBarButton* b = button()) b->SetProgressRange(range);
    }
    void set_value(int value) override {
        if (wxTaskBarButton* b = button()) b->SetProgressValue(value);
    }
    void set_error(bool error) override {
        if (wxTaskBarButton* b = button())
            b->SetProgressState(error ? wxTASKBAR_BUTTON_ERROR : wxTASKBAR_BUTTON_NORMAL);
    }
    void clear() override {
        if (wxTaskBarButton* b = button()) b->SetProgressState(wxTASKBAR_BUTTON_NO_PROGRESS);
    }

private:
    // Asked each time: the shell makes the button only after the frame shows,
    // and a shell without taskbar buttons gives none.
    wxTaskBarButton* button() { return _frame->MSWGetTaskBarButton(); }

    wxFrame* _frame;  // the job's window, which outlives every call (they come through it)
};
#else
class NoButton final : public TaskbarButton {
public:
    void set_range(int) override {}
    void set_value(int) override {}
    void set_error(bool) override {}
    void clear() override {}
};
#endif

}  // namespace

std::shared_ptr<TaskbarButton> system_taskbar_button([[maybe_unused]] wxFrame& frame) {
#ifdef __WXMSW__
    return std::make_shared<WindowsButton>(frame);
#else
    return std::make_shared<NoButton>();
#endif
}

void JobProgress::begin(std::shared_ptr<TaskbarButton> button, std::vector<catalogue::Episode> episodes) {
    _button = std::move(button);
    _episodes = std::move(episodes);
    _steps.assign(_episodes.size(), 0);
    _started.assign(_episodes.size(), false);
    _episode = 0;
    _value = 0;
    _waiting_boxes = 0;
    _ended = false;
    if (!_button) return;
    _button->set_range(std::max<int>(1, static_cast<int>(_episodes.size())) * 100);
    _button->set_value(0);
    _button->set_error(false);
}

namespace {
constexpr int kDownloadSteps = 50;  // of an episode's 100
}  // namespace

void JobProgress::marked(const catalogue::Episode& episode, download::EpisodeState state) {
    const auto it = std::find(_episodes.begin(), _episodes.end(), episode);
    if (_ended || it == _episodes.end()) return;
    const auto i = static_cast<size_t>(it - _episodes.begin());
    switch (state) {
        case download::EpisodeState::loading:
            // Downloads go in the list's order: a row passed over (it has no
            // address) is done with.
            for (size_t before = 0; before < i; ++before)
                if (!_started[before]) _steps[before] = 100;
            _started[i] = true;
            _episode = static_cast<int>(i);
            break;
        case download::EpisodeState::converting: _steps[i] = std::max(_steps[i], kDownloadSteps); break;
        case download::EpisodeState::done:
        case download::EpisodeState::present:
        case download::EpisodeState::failed: _steps[i] = 100; break;
    }
    _show_steps();
}

void JobProgress::gauge(std::optional<double> percent) {
    if (_ended || !percent || _steps.empty()) return;
    int& steps = _steps[static_cast<size_t>(_episode)];
    steps = std::max(steps, static_cast<int>(std::clamp(*percent, 0.0, 100.0) * kDownloadSteps / 100));
    _show_steps();
}

void JobProgress::_show_steps() {
    int sum = 0;
    for (int steps : _steps) sum += steps;
    _show(sum);
}

void JobProgress::error_box_opened() {
    if (!_button) return;
    if (++_waiting_boxes == 1) _button->set_error(true);
}

void JobProgress::error_box_closed() {
    if (!_button || _waiting_boxes == 0) return;
    if (--_waiting_boxes > 0) return;
    if (_ended) {
        _button->clear();
    } else {
        _button->set_error(false);
    }
}

void JobProgress::end() {
    if (_ended) return;
    _ended = true;
    if (_button && _waiting_boxes == 0) _button->clear();
}

void JobProgress::_show(int value) {
    // An episode's first report comes before its row's mark and still counts
    // against the previous episode: the bar never runs backwards.
    if (!_button || value <= _value) return;
    _value = value;
    _button->set_value(_value);
}

}  // namespace ui
