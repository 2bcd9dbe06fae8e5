#include "app/services.h"

#include "catalogue/search.h"
#include "download/media.h"
#include "ui/sound.h"

#include <utility>
#include <wx/utils.h>

namespace app {

ui::WindowServices default_services(std::filesystem::path ffmpeg) {
    return {
        [](const std::string& query, int n) { return catalogue::search_audiothek(query, n); },
        [](const wxString& url) { wxLaunchDefaultBrowser(url); },
        [] { wxBell(); },
        [ffmpeg = std::move(ffmpeg)](const download::Request& r, download::Conversions& conversions,
                                     const download::Done& done) {
            download::Request request = r;
            request.ffmpeg = ffmpeg;
            download::download(request, conversions, done);
        },
        [] { return download::local_today(); },
        [](const std::filesystem::path& wav) { ui::play_wav(wav); },
        ui::system_taskbar_button,
    };
}

}  // namespace app
