/*
 * Wraps the catalogue search and the downloader in callables, so that callers depend on the
 * function types alone.
 */
#include "app/services.h"

#include "catalogue/search.h"
#include "download/media.h"

#include <utility>

namespace app {

results::SearchFn catalogue_search() {
    return [](const std::string& query, int n) { return catalogue::search_audiothek(query, n); };
}

download::Downloader media_downloader(std::filesystem::path ffmpeg) {
    return [ffmpeg = std::move(ffmpeg)](const download::Request& r, download::Conversions& conversions,
                                        const download::Done& done) {
        // The request arrives const, so a copy takes the ffmpeg path, replacing whatever path the
        // caller had set.
        download::Request request = r;
        request.ffmpeg = ffmpeg;
        download::download(request, conversions, done);
    };
}

}  // namespace app
