#include "ui/post.h"

#include <mutex>
#include <wx/app.h>

namespace ui {
namespace {

struct Gate {
    std::mutex mutex;
    bool open = true;
};

// Never destroyed: detached threads may still post while the process exits.
Gate& gate() {
    static Gate* g = new Gate;
    return *g;
}

}  // namespace

void post_to_ui(std::function<void()> fn) {
    Gate& g = gate();
    std::lock_guard lock(g.mutex);
    if (g.open && wxTheApp) wxTheApp->CallAfter(std::move(fn));
}

void close_posting() {
    Gate& g = gate();
    std::lock_guard lock(g.mutex);
    g.open = false;
}

}  // namespace ui
