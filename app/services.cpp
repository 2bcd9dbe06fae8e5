#include "app/services.h"

#include "catalogue/search.h"
#include "platform/media_downloader.h"
#include "ui/sound.h"

#include <utility>
#include <wx/utils.h>

namespace app {

ui::WindowServices default_services(std::filesystem::path ffmpeg) {
    return {
        [](const std::string& query, int n) { return catalogue::search_audiothek(query, n); },
        [](const wxString& url) { wxLaunchDefaultBrowser(url); },
        [] { wxBell(); },
        [ffmpeg = std::move(ffmpeg)](platform::media::Request r) {
            r.ffmpeg = ffmpeg;
            return platform::media::download(r);
        },
        [] { return download::local_today(); },
        [](const std::filesystem::path& wav) { ui::play_wav(wav); },
        ui::system_taskbar_button,
    };
}

}  // namespace app
