// Entry point: fixes the installation paths, then runs the window until it closes.
#include "app/services.h"
#include "app/start_checks.h"
#include "config/paths.h"
#include "platform/https_client.h"
#include "ui/ffmpeg_dialog.h"
#include "ui/main_window.h"
#include "ui/post.h"
#include "ui/system_services.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <utility>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/msgdlg.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

class SendefangApp : public wxApp {
public:
    SendefangApp(std::optional<config::InstallPaths> paths, app::StartCheck check)
        : _paths(std::move(paths)), _check(std::move(check)) {}

    bool OnInit() override {
#ifdef __WXGTK__
        // GTK has opened the display and read it; the browser and ffmpeg
        // start without it.
        unsetenv("GDK_GL");
#endif
        // No command line is read: the program takes no arguments.
        if (!_paths) {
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
        ffmpeg::ProcessEnvironment env;
        const std::optional<std::filesystem::path> ffmpeg =
            ui::provision_ffmpeg_at_start(ffmpeg::program_settings(*_paths), env);
        new ui::Sendefang(ui::system_services(*_paths, app::catalogue_search(),
                                              app::media_downloader(ffmpeg.value_or(std::filesystem::path()))));
#ifdef __GLIBC__
        // The start frees some of what it used (the toolkit's theme, the
        // icons); give those pages back once the window is up.
        CallAfter([] { malloc_trim(0); });
#endif
        return true;
    }

    int OnExit() override {
        ui::close_posting();
        return wxApp::OnExit();
    }

private:
    std::optional<config::InstallPaths> _paths;  // none when the program folder is unknown
    app::StartCheck _check;
};

std::optional<config::InstallPaths> find_installation() {
    // Fixed by the build: a package under /usr keeps its files in the
    // user's folders, dist/ and Windows beside the program.
    try {
        return config::InstallPaths::for_running_executable(config::built_layout());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread; on Linux libcurl is set up once the first request
    // opens it (platform/curl_on_demand.cpp).
    platform::https::global_init();
#ifdef __WXGTK__
    // GTK 3 would load a GL driver (under Xvfb llvmpipe with libLLVM, a third
    // of the memory at rest) only to pick a visual; nothing here draws with GL.
    // Set for this process before GTK opens the display (a value the user set
    // wins), and taken away once it has (OnInit), so no program started
    // from here inherits it.
    setenv("GDK_GL", "disable", 0);
#endif
    std::optional<config::InstallPaths> paths = find_installation();
    app::StartCheck check;
    if (paths) check = app::prepare_installation(*paths, app::archive_temp_dir());

    int wx_argc = argc > 0 ? 1 : 0;  // the toolkit sees the program name only
    wxApp::SetInstance(new SendefangApp(std::move(paths), std::move(check)));
    const int rc = wxEntry(wx_argc, argv);

    // Searches still waiting on the network are abandoned, not joined.
    std::fflush(nullptr);
#ifdef __MINGW32__
    _exit(rc);  // MinGW's C runtime has no quick_exit; _exit skips the same clean-up
#else
    std::quick_exit(rc);
#endif
}
