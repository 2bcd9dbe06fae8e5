#include "catalogue/episode.h"

#include "catalogue/json_read.h"
#include "text/utf8.h"

namespace catalogue {

Episode _node_to_entry(const nlohmann::json& node, const std::string& show_title, const std::string& station) {
    using namespace detail;

    // The download and the playback address may come from different audios.
    std::string download_url;
    std::string play_url;
    if (const auto* audios = list_member(node, "audios")) {
        for (const auto& audio : *audios) {
            if (download_url.empty()) download_url = text_member(audio, "downloadUrl");
            if (play_url.empty()) play_url = text_member(audio, "url");
            if (!download_url.empty() && !play_url.empty()) break;
        }
    }

    Episode e;
    e.title = text_member(node, "title");
    e.show = show_title;
    e.station = station;
    if (const auto* duration = member(node, "duration"); duration && duration->is_number())
        e.duration = duration->get<double>();
    // Cut as text: the service's local date, never converted between zones.
    e.publish_date = text::cut_code_points(text_member(node, "publishDate"), 10);
    e.url = download_url.empty() ? play_url : download_url;
    e.play_url = std::move(play_url);
    e.website = text_member(node, "sharingUrl");
    return e;
}

}  // namespace catalogue
