// Entry point: fixes the installation paths, then runs the window until it closes.
#include "app/paths.h"
#include "app/services.h"
#include "platform/https_client.h"
#include "ui/ffmpeg_dialog.h"
#include "ui/main_window.h"
#include "ui/post.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/msgdlg.h>

namespace {

class SendefangApp : public wxApp {
public:
    explicit SendefangApp(bool paths_known) : _paths_known(paths_known) {}

    bool OnInit() override {
        // No command line is read: the program takes no arguments.
        if (!_paths_known) {
            wxMessageBox(L"Der Programmordner lässt sich nicht bestimmen.", "Fehler",
                         wxOK | wxICON_ERROR);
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
};

bool set_up_installation() {
    try {
        app::init_paths(app::InstallPaths::for_running_executable());
    } catch (const std::exception&) {
        return false;
    }
    try {
        app::create_download_dir(app::paths());
    } catch (const std::exception&) {
        // Not fatal: a download into this folder reports its own error later.
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    platform::https::global_init();  // before any thread
    const bool paths_known = set_up_installation();

    int wx_argc = argc > 0 ? 1 : 0;  // the toolkit sees the program name only
    wxApp::SetInstance(new SendefangApp(paths_known));
    const int rc = wxEntry(wx_argc, argv);

    // Searches still waiting on the network are abandoned, not joined.
    std::fflush(nullptr);
#ifdef __MINGW32__
    _exit(rc);  // MinGW's C runtime has no quick_exit; _exit skips the same clean-up
#else
    std::quick_exit(rc);
#endif
}
