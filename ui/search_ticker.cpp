/*
 * Counts ticks on a self-renewing one-shot timer and queues each tick's text and gauge value for
 * the show callback, as long as the running callback agrees.
 */
#include "ui/search_ticker.h"

#include "results/pages.h"
#include "ui/utf8.h"

namespace ui {
namespace {
constexpr int TICK_MS = 2000;
}

SearchTicker::SearchTicker(std::function<bool()> running, Show show)
    : _running(std::move(running)), _show(std::move(show)), _timer(this) {
    Bind(wxEVT_TIMER, &SearchTicker::_on_tick, this, _timer.GetId());
}

void SearchTicker::start() {
    _tick = 0;
    _timer.StartOnce(TICK_MS);
}

void SearchTicker::stop() {
    _timer.Stop();
    // Stopping the timer cannot recall a queued tick: one captured at generation 3 now meets 4 and
    // is not shown.
    ++_generation;
}

void SearchTicker::_on_tick(wxTimerEvent&) {
    // Returning before the timer is armed again ends the chain; start() begins a new one from
    // zero.
    if (!_running()) return;
    ++_tick;
    // Posted like any status text, but dropped if the ticker stops before it lands.
    CallAfter([this, text = utf8(results::ticker_text(_tick)), value = results::ticker_gauge(_tick),
               generation = _generation] {
        if (generation == _generation) _show(text, value);
    });
    _timer.StartOnce(TICK_MS);
}

}  // namespace ui
