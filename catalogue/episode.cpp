#include "catalogue/episode.h"

#include "catalogue/json_read.h"

namespace catalogue {

namespace {

// The first `count` code points of a UTF-8 text.
std::string first_code_points(const std::string& text, size_t count) {
    size_t seen = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool lead = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        if (lead && seen++ == count) return text.substr(0, i);
    }
    return text;
}

}  // namespace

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
    e.publish_date = first_code_points(text_member(node, "publishDate"), 10);
    e.url = download_url.empty() ? play_url : download_url;
    e.play_url = std::move(play_url);
    e.website = text_member(node, "sharingUrl");
    return e;
}

}  // namespace catalogue
