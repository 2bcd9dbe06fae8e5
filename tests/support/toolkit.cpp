/*
 * Starts wxWidgets around a hand-made application object and ends it again, leaving event handling
 * to the caller.
 */
#include "tests/support/toolkit.h"

#include "platform/https_client.h"
#include "ui/post.h"

#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include <cstdio>

namespace test_support {

namespace {

class ToolkitApp : public wxApp {
public:
    bool OnInit() override { return true; }
};

}  // namespace

bool start_toolkit(int& argc, char** argv) {
    platform::https::global_init();
    // Set before wxEntryStart, which would otherwise look for a registered application class;
    // wxWidgets deletes the object during cleanup.
    wxApp::SetInstance(new ToolkitApp);
    if (!wxEntryStart(argc, argv)) {
        std::fprintf(stderr, "cannot start the toolkit (no display? run under xvfb-run)\n");
        return false;
    }
    wxLog::SetActiveTarget(new wxLogStderr);
    wxTheApp->CallOnInit();
    return true;
}

void stop_toolkit() {
    ui::close_posting();
    wxEntryCleanup();
}

}  // namespace test_support
