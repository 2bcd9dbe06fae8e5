// Runs the window tests inside a real wxWidgets application.
#include "platform/https_client.h"
#include "ui/post.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include <cstdio>
#include <cstdlib>

namespace {

class TestApp : public wxApp {
public:
    bool OnInit() override { return true; }
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing needs no display, so ctest can discover the tests anywhere.
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    platform::https::global_init();
    wxApp::SetInstance(new TestApp);
    if (!wxEntryStart(argc, argv)) {
        std::fprintf(stderr, "cannot start the toolkit (no display?)\n");
        return 2;
    }
    wxLog::SetActiveTarget(new wxLogStderr);  // logged errors must not open modal boxes
    wxTheApp->CallOnInit();
    const int rc = RUN_ALL_TESTS();
    ui::close_posting();
    wxEntryCleanup();
    // Scripted searches left waiting are abandoned, as in the program.
    std::fflush(nullptr);
    std::quick_exit(rc);
}
