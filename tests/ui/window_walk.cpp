/*
 * Drives a real window from a 50 ms timer and reports on standard output once it can be looked at.
 * run hands the plan to the application object, whose OnInit prepares folders and services, opens
 * the window and starts the script. The steps run on the main thread inside timer events, so a
 * step that has to wait returns false instead of blocking. OnExit ends the timer first, then
 * posting, and removes the folder last if the plan asks for it.
 */
#include "window_walk.h"

#include "config/paths.h"
#include "ui/post.h"

#include <cstdio>
#include <cstdlib>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

namespace walk {
namespace {

class Script : public wxTimer {
public:
    Script(ui::Sendefang* window, std::vector<Step> steps, int settle_ticks)
        : _window(window), _steps(std::move(steps)), _settle(settle_ticks) {
        Start(50);
    }

    void Notify() override {
        if (_next < _steps.size()) {
            if (_steps[_next](*_window)) ++_next;
            return;
        }
        // With a settle of 2, two ticks pass after the last step and the third prints; with 0 the
        // next tick does.
        if (_settle-- > 0) return;
        std::printf("ready\n");
        std::fflush(stdout);
        Stop();
    }

private:
    ui::Sendefang* _window;
    std::vector<Step> _steps;
    std::size_t _next = 0;
    int _settle;
};

class WalkApp : public wxApp {
public:
    explicit WalkApp(Walk plan) : _walk(std::move(plan)) {}

    bool OnInit() override {
        std::filesystem::create_directories(_walk.root / "Sendefang");
        ui::WindowServices services = _walk.services;
        services.paths = config::InstallPaths::for_program_folder(_walk.root / "Sendefang");
        config::create_download_dir(services.paths);
        if (!services.open_url) services.open_url = [](const wxString&) {};
        if (!services.bell) services.bell = [] {};
        _script = new Script(new ui::Sendefang(services), std::move(_walk.steps), _walk.settle_ticks);
        return true;
    }
    int OnExit() override {
        delete _script;
        ui::close_posting();
        if (_walk.remove_root) {
            std::error_code ignored;
            std::filesystem::remove_all(_walk.root, ignored);
        }
        return wxApp::OnExit();
    }

private:
    Walk _walk;
    Script* _script = nullptr;
};

}  // namespace

Step search(std::string term) {
    return [term = std::move(term)](ui::Sendefang& window) {
        window.controls().search_text->SetValue(wxString::FromUTF8(term));
        // SetValue sends no Enter event, so one is made and handled here, before the step returns.
        wxCommandEvent enter(wxEVT_TEXT_ENTER, window.controls().search_text->GetId());
        window.controls().search_text->GetEventHandler()->ProcessEvent(enter);
        return true;
    };
}

Step after_search(std::function<void(ui::Sendefang&)> fn) {
    return [fn = std::move(fn)](ui::Sendefang& window) {
        if (window.is_searching()) return false;
        fn(window);
        return true;
    };
}

void run(int argc, char** argv, Walk plan) {
    int wx_argc = argc > 0 ? 1 : 0;
    wxApp::SetInstance(new WalkApp(std::move(plan)));
    const int rc = wxEntry(wx_argc, argv);
    // Threads the window started may still run: leave without waiting for them.
    std::fflush(nullptr);
    // quick_exit runs no destructors of static objects and flushes no streams, hence the flush
    // before it.
    std::quick_exit(rc);
}

}  // namespace walk
