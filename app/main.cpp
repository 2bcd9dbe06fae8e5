// Entry point: fixes the installation paths, then runs the window until it closes.
#include "app/paths.h"
#include "app/services.h"
#include "app/start_checks.h"
#include "platform/https_client.h"
#include "ui/ffmpeg_dialog.h"
#include "ui/main_window.h"
#include "ui/post.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <utility>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/msgdlg.h>

namespace {

class SendefangApp : public wxApp {
public:
    SendefangApp(bool paths_known, app::StartCheck check) : _paths_known(paths_known), _check(std::move(check)) {}

    bool OnInit() override {
        // No command line is read: the program takes no arguments.
        if (!_paths_known) {
            wxMessageBox(L"Der Programmordner lässt sich nicht bestimmen.", "Fehler",
                         wxOK | wxICON_ERROR);
            return false;
        }
        // Nothing is fetched into a folder that is deleted or takes no files.
        if (_check.verdict != app::StartCheck::Verdict::go_on) {
            const long icon = _check.verdict == app::StartCheck::Verdict::inside_archive ? wxICON_WARNING
                                                                                          : wxICON_ERROR;
            wxMessageBox(wxString::FromUTF8(_check.message), wxString::FromUTF8(_check.title), wxOK | icon);
            return false;
        }
        // Before any window: the fetch may show its own modal dialog. Without
        // FFmpeg the program still runs; each conversion then reports it.
        const std::optional<std::filesystem::path> ffmpeg = ui::provision_ffmpeg_at_start();
        new ui::Sendefang(app::default_services(ffmpeg.value_or(std::filesystem::path())));
        return true;
    }

    int OnExit() override {
        ui::close_posting();
        return wxApp::OnExit();
    }

private:
    bool _paths_known;
    app::StartCheck _check;
};

bool find_installation() {
    try {
        app::init_paths(app::InstallPaths::for_running_executable());
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    platform::https::global_init();  // before any thread
    const bool paths_known = find_installation();
    app::StartCheck check;
    if (paths_known) check = app::prepare_installation(app::paths(), app::archive_temp_dir());

    int wx_argc = argc > 0 ? 1 : 0;  // the toolkit sees the program name only
    wxApp::SetInstance(new SendefangApp(paths_known, std::move(check)));
    const int rc = wxEntry(wx_argc, argv);

    // Searches still waiting on the network are abandoned, not joined.
    std::fflush(nullptr);
#ifdef __MINGW32__
    _exit(rc);  // MinGW's C runtime has no quick_exit; _exit skips the same clean-up
#else
    std::quick_exit(rc);
#endif
}
