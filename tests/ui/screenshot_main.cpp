// Opens the real main window with a scripted catalogue, searches for a term with
// "&", turns to the second page and checks a few rows, then prints "ready" and
// waits to be photographed (scripts/screenshot.sh). Reaches no network.
#include "config/paths.h"
#include "catalogue/episode.h"
#include "ui/main_window.h"
#include "ui/post.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

namespace {

using catalogue::Episode;

// Builds the episodes from their index alone, without chance or clock, so each run shows the same
// rows.
std::vector<Episode> catalogue_of(int count) {
    struct Show {
        const char* station;
        const char* name;
        const char* topic;
    };
    const Show shows[] = {
        {"NDR", "Rock & Pop – Die Plattenkiste", "Die großen Alben der Siebziger"},
        {"WDR", "Klassik & Kaffee", "Sonntagsmatinee mit Beethoven & Brahms"},
        {"BR", "Zündfunk", "Rock & Pop aus Bayern: Neue Bands, neue Bühnen"},
        {"SWR", "Kraut & Rüben", "Gärtnern im Herbst"},
        {"Deutschlandfunk", "Rock et cetera", "Die Geschichte des Progressive Rock"},
        {"hr", "Pop & Politik", "Protestsongs zwischen Woodstock und heute"},
        {"rbb", "Rock & Pop – Nachtschicht", "Live aus dem Kesselhaus, Teil"},
    };
    std::vector<Episode> out;
    for (int i = 0; i < count; ++i) {
        const Show& s = shows[i % std::size(shows)];
        Episode e;
        e.station = s.station;
        e.show = s.name;
        // The seven shows take turns, and the number in brackets rises after each full round:
        // episodes 0 to 6 get (1), episode 7 gets (2). The 7 has to match the length of the table
        // above.
        e.title = std::string(s.topic) + " (" + std::to_string(i / 7 + 1) + ")";
        // Dates run backwards, newest first: episode 0 is 2025-12-28, episode 27 is 2025-12-01 and
        // episode 28 is 2025-11-28. Days stop at 28, so every month has them.
        const int day = 28 - i % 28, month = 12 - (i / 28) % 12;
        char date[16];
        std::snprintf(date, sizeof date, "2025-%02d-%02d", month, day);
        e.publish_date = date;
        // Lengths vary between 600 and 7199 s; episode 10 gets 600 + 7330 % 6600 = 1330 s.
        e.duration = 600 + (i * 733) % 6600;
        const std::string id = std::to_string(140000 + i);
        // Episodes 5, 16, 27 and so on have no audio address, so the list also shows rows without
        // a download.
        e.url = i % 11 == 5 ? "" : "https://media.example/audio/" + id + ".mp3";
        e.play_url = e.url;
        e.website = "https://www.example/episode/" + id;
        out.push_back(e);
    }
    return out;
}

// Walks the window through the search as a user would, one step per tick.
class Script : public wxTimer {
public:
    explicit Script(ui::Sendefang* window) : _window(window) { Start(50); }

    // A step that breaks out of the switch moves on to the next one. A step that returns early
    // leaves _step as it is and is tried again at the next tick, 50 ms later, which is how the
    // script waits without blocking the window.
    void Notify() override {
        wxCommandEvent none;
        switch (_step) {
            case 0: {
                _window->controls().search_text->SetValue("Rock & Pop");
                // The search is started by the Enter event, sent through the field's own handlers
                // as if the key had been pressed.
                wxCommandEvent enter(wxEVT_TEXT_ENTER, _window->controls().search_text->GetId());
                _window->controls().search_text->GetEventHandler()->ProcessEvent(enter);
                break;
            }
            case 1:
                if (_window->is_searching()) return;
                _window->on_page_next(none);
                break;
            case 2: {
                if (_window->is_page_fetching()) return;
                // The end of page 2, where the numbers are widest.
                auto* list = _window->controls().result_list;
                for (long row : {41, 44, 45}) list->CheckItem(row, true);
                // The focused row is none of the ticked ones, so the picture shows both states
                // apart.
                list->set_focused_row(46);
                list->EnsureVisible(49);
                list->SetFocus();
                break;
            }
            default:
                // Steps 3 to 11 do nothing, nine ticks or about 450 ms.
                if (_step < 12) break;  // let posted updates land and the window paint
                std::printf("ready\n");
                // Output to a pipe is buffered, so without the flush a waiting reader would not
                // see the word while the program stays open.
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

class ScreenshotApp : public wxApp {
public:
    bool OnInit() override {
        const auto root = std::filesystem::temp_directory_path() / "Sendefang-Demo";
        std::filesystem::create_directories(root / "Sendefang");
        const auto all = catalogue_of(137);
        ui::WindowServices services;
        services.paths = config::InstallPaths::for_program_folder(root / "Sendefang");
        config::create_download_dir(services.paths);
        // The catalogue is captured by value because the search runs after OnInit has returned.
        // The term is ignored, and n is capped at the 137 episodes there are.
        services.search = [all](const std::string&, int n) {
            return std::vector<Episode>(all.begin(), all.begin() + std::min<size_t>(n, all.size()));
        };
        services.open_url = [](const wxString&) {};
        services.bell = [] {};
        _script = new Script(new ui::Sendefang(services));
        return true;
    }
    int OnExit() override {
        // The timer goes first, so no tick can reach the window while the program shuts down.
        delete _script;
        ui::close_posting();
        return wxApp::OnExit();
    }

private:
    Script* _script = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
    // Only the program's name is passed on, so the toolkit sees no other arguments. wxEntry takes
    // the count by reference and needs a variable.
    int wx_argc = argc > 0 ? 1 : 0;
    wxApp::SetInstance(new ScreenshotApp);
    const int rc = wxEntry(wx_argc, argv);
    // quick_exit runs no static destructors and need not flush open streams, so they are flushed
    // here first.
    std::fflush(nullptr);
    std::quick_exit(rc);
}
