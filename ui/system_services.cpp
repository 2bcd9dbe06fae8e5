/*
 * Bundles what the window calls out to: three parts are moved in from the caller, the rest are
 * callables that reach the system only when invoked, so building the bundle rings, opens and plays
 * nothing.
 */
#include "ui/system_services.h"

#include "ui/sound.h"

#include <utility>
#include <wx/utils.h>

namespace ui {

WindowServices system_services(config::InstallPaths paths, SearchFn search, download::Downloader download) {
    WindowServices services;
    services.paths = std::move(paths);
    services.search = std::move(search);
    services.open_url = [](const wxString& url) { wxLaunchDefaultBrowser(url); };
    services.bell = [] { wxBell(); };
    services.download = std::move(download);
    services.today = [] { return download::local_today(); };
    services.play_sound = [](const std::filesystem::path& wav) { play_wav(wav); };
    // The function itself is stored, as a button can only be made for a given frame.
    services.taskbar = system_taskbar_button;
    return services;
}

}  // namespace ui
