// The memory benchmark's yardstick: an empty wx frame, started as the
// program starts (GTK's GL turned off the same way, before the display is
// opened). With --gl GTK is left to pick its GL visual, which shows what the
// driver costs on this machine.
#include <cstdlib>
#include <cstring>
#include <wx/app.h>
#include <wx/frame.h>
#include <wx/init.h>

namespace {

class BareApp : public wxApp {
public:
    bool OnInit() override {
        auto* frame = new wxFrame(nullptr, wxID_ANY, "Leerer Rahmen", wxDefaultPosition, wxSize(1050, 752));
        frame->Show();
        return true;
    }
};

}  // namespace

int main(int argc, char** argv) {
    const bool gl = argc > 1 && std::strcmp(argv[1], "--gl") == 0;
    if (!gl) setenv("GDK_GL", "disable", 0);
    int wx_argc = 1;
    wxApp::SetInstance(new BareApp);
    return wxEntry(wx_argc, argv);
}
