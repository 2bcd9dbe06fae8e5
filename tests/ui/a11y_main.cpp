// The real main window with a scripted catalogue, for the screen-reader test
// (a11y_check.py): searches for "Rock & Pop", which brings 60 hits, prints
// "ready" once the first page is shown and the list has the focus, then waits
// for the test to read the window over AT-SPI and to press keys. Reaches no
// network.
#include "config/paths.h"
#include "catalogue/episode.h"
#include "ui/main_window.h"
#include "ui/post.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

namespace {

using catalogue::Episode;

// Numbers the episodes from 1 and gives each its own title, address and length, so the rows can be
// told apart: i = 0 becomes "Folge 1" with 1800 s.
std::vector<Episode> hits(int count) {
    std::vector<Episode> out;
    for (int i = 0; i < count; ++i) {
        Episode e;
        e.station = "NDR";
        e.show = "Rock & Pop – Die Plattenkiste";
        e.title = "Folge " + std::to_string(i + 1);
        e.publish_date = "2025-11-03";
        e.duration = 1800 + i;
        e.url = "https://media.example/" + std::to_string(i + 1) + ".mp3";
        e.play_url = e.url;
        e.website = "https://www.example/episode/" + std::to_string(i + 1);
        out.push_back(e);
    }
    return out;
}

// Drives the window from a 50 ms timer. Step 0 enters the search, step 1 raises the window once
// the search is over, steps 2 to 5 just let the event loop run, and step 6 prints "ready" and
// stops the timer.
class Script : public wxTimer {
public:
    explicit Script(ui::Sendefang* window) : _window(window) { Start(50); }

    void Notify() override {
        if (_step == 0) {
            _window->controls().search_text->SetValue("Rock & Pop");
            wxCommandEvent enter(wxEVT_TEXT_ENTER, _window->controls().search_text->GetId());
            _window->controls().search_text->GetEventHandler()->ProcessEvent(enter);
        } else if (_window->is_searching()) {
            // Returns before the increment, so the step stands still as long as the search runs.
            return;
        } else if (_step == 1) {
            _window->Raise();
        } else if (_step >= 6) {  // posted updates have landed
            std::printf("ready\n");
            // Piped output is buffered in blocks; without the flush the waiting reader would not
            // see the line.
            std::fflush(stdout);
            Stop();
            return;
        }
        ++_step;
    }

private:
    ui::Sendefang* _window;
    int _step = 0;
};

class A11yApp : public wxApp {
public:
    bool OnInit() override {
        // The process id keeps runs at the same time out of each other's folders.
        _root = std::filesystem::temp_directory_path() / ("sendefang-a11y-" + std::to_string(::getpid()));
        std::filesystem::create_directories(_root / "Sendefang");
        ui::WindowServices services;
        services.paths = config::InstallPaths::for_program_folder(_root / "Sendefang");
        config::create_download_dir(services.paths);
        services.search = [](const std::string&, int) { return hits(60); };
        services.open_url = [](const wxString& url) { std::printf("opened %s\n", url.utf8_str().data()), std::fflush(stdout); };
        services.bell = [] {};
        _script = new Script(new ui::Sendefang(services));
        return true;
    }
    int OnExit() override {
        // The timer goes before the library shuts down.
        delete _script;
        ui::close_posting();
        // With an error code remove_all does not throw, so a folder that cannot be removed does
        // not disturb the exit.
        std::error_code ignored;
        std::filesystem::remove_all(_root, ignored);
        return wxApp::OnExit();
    }

private:
    Script* _script = nullptr;
    std::filesystem::path _root;
};

}  // namespace

int main(int argc, char** argv) {
    // wxWidgets gets the program name alone and so parses no other arguments.
    int wx_argc = argc > 0 ? 1 : 0;
    wxApp::SetInstance(new A11yApp);
    const int rc = wxEntry(wx_argc, argv);
    std::fflush(nullptr);
    // quick_exit skips static destructors and need not flush the streams, hence the fflush before
    // it.
    std::quick_exit(rc);
}
