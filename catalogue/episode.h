#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace catalogue {

// One episode as the program knows it. Texts are UTF-8; an absent value is empty.
struct Episode {
    std::string title;
    std::string show;       // title of the program set (series)
    std::string station;    // broadcaster
    double duration = 0;    // seconds, may carry a fraction
    std::string publish_date;  // YYYY-MM-DD, cut from the service's time stamp
    std::string url;        // address to download
    std::string play_url;   // playback address
    std::string website;    // the episode's web page

    bool operator==(const Episode&) const = default;
};

// Builds a record from an episode node of a reply; never fails on missing,
// null or wrongly typed members.
Episode _node_to_entry(const nlohmann::json& node, const std::string& show_title,
                       const std::string& station);

}  // namespace catalogue
