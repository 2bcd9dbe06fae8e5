// Entry point: fixes the installation paths, then runs the window until it closes.
#include "app/paths.h"
#include "platform/https_client.h"
#include "ui/main_window.h"
#include "ui/post.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <wx/app.h>
#include <wx/init.h>

namespace {

class SendefangApp : public wxApp {
public:
    bool OnInit() override {
        // No command line is read: the program takes no arguments.
        new ui::Sendefang();
        return true;
    }

    int OnExit() override {
        ui::close_posting();
        return wxApp::OnExit();
    }
};

}  // namespace

int main(int argc, char** argv) {
    platform::https::global_init();  // before any thread

    app::init_paths(app::InstallPaths::for_program_folder(app::executable_path().parent_path()));
    // Without it a download into the default folder reports its own error later.
    std::error_code ignored;
    std::filesystem::create_directories(app::paths().DEFAULT_DOWNLOAD_DIR, ignored);

    int wx_argc = argc > 0 ? 1 : 0;  // the toolkit sees the program name only
    wxApp::SetInstance(new SendefangApp);
    const int rc = wxEntry(wx_argc, argv);

    // Searches still waiting on the network are abandoned, not joined.
    std::fflush(nullptr);
    std::quick_exit(rc);
}
