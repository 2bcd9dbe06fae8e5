/*
 * Checks how one JSON node becomes an Episode record. Each table row holds a node as JSON text and
 * the record it should give; the parameterised test parses the text, passes the node to
 * _node_to_entry with fixed show and station names, and compares the whole record. The rows cover
 * missing, null and wrongly typed members as well as the choice between playback and download
 * addresses.
 */
#include "catalogue/episode.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ostream>

namespace catalogue {
// Readable failures.
void PrintTo(const Episode& e, std::ostream* os) {
    *os << "{title=\"" << e.title << "\" show=\"" << e.show << "\" station=\"" << e.station
        << "\" duration=" << e.duration << " publish_date=\"" << e.publish_date << "\" url=\"" << e.url
        << "\" play_url=\"" << e.play_url << "\" website=\"" << e.website << "\"}";
}
}  // namespace catalogue

namespace {

using catalogue::Episode;

// The fields _node_to_entry takes from the node; show and station are
// always the arguments "Show" and "Station".
struct FromNode {
    std::string title{};
    double duration = 0;
    std::string publish_date{};
    std::string url{};
    std::string play_url{};
    std::string website{};
};

// Episode is filled by position, so these arguments must follow the order of its fields. A member
// that a row leaves out stays empty or 0, so the comparison also catches a value that should not
// have been set.
Episode with(const FromNode& f) {
    return Episode{f.title, "Show", "Station", f.duration, f.publish_date, f.url, f.play_url, f.website};
}

struct EntryCase {
    const char* name;
    const char* node;  // JSON text
    Episode expected;
};
void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

// The two addresses are looked up separately across the audios, skipping null and empty values;
// url falls back to play_url, but not the reverse. The date is cut after ten code points:
// ÄÖÜäöüßéèêXYZ has thirteen and loses XYZ, while a cut after ten bytes would keep only five
// letters.
const EntryCase kEntryCases[] = {
    {"FullNode",
     R"({"id": "e1", "title": "Die Folge", "duration": 1234.5, "publishDate": "2024-03-05T06:00:00+01:00",
         "sharingUrl": "https://web/e1", "audios": [{"url": "https://play/e1", "downloadUrl": "https://dl/e1"}]})",
     with({.title = "Die Folge", .duration = 1234.5, .publish_date = "2024-03-05", .url = "https://dl/e1",
           .play_url = "https://play/e1", .website = "https://web/e1"})},
    {"OnlyPlaybackAddressServesBoth", R"({"audios": [{"url": "https://play/x"}]})",
     with({.url = "https://play/x", .play_url = "https://play/x"})},
    {"AddressesFromDifferentAudios",
     R"({"audios": [{"url": "https://play/1"}, {"downloadUrl": "https://dl/2"}]})",
     with({.url = "https://dl/2", .play_url = "https://play/1"})},
    {"EmptyNullAndNonObjectAudiosArePassedOver",
     R"({"audios": [null, "x", 3, {"downloadUrl": "", "url": null}, {"downloadUrl": null, "url": ""},
                    {"downloadUrl": "https://dl/6"}, {"url": "https://play/7"}]})",
     with({.url = "https://dl/6", .play_url = "https://play/7"})},
    {"AllowDownloadIsNotConsulted",
     R"({"audios": [{"downloadUrl": "https://dl/x", "allowDownload": false, "mimeType": "audio/mpeg"}]})",
     with({.url = "https://dl/x"})},
    {"NoAudios", R"({"title": "t"})", with({.title = "t"})},
    {"NullMembers",
     R"({"title": null, "duration": null, "publishDate": null, "sharingUrl": null, "audios": null})", with({})},
    {"WrongTypesReadAsMissing",
     R"({"title": 42, "duration": "100", "publishDate": 20240305, "sharingUrl": [],
         "audios": {"url": "https://play/x"}})",
     with({})},
    {"BooleanIsNoDuration", R"({"duration": true})", with({})},
    {"ShortDateTakenWhole", R"({"publishDate": "2024"})", with({.publish_date = "2024"})},
    {"DateCutCountsCodePoints", R"({"publishDate": "ÄÖÜäöüßéèêXYZ"})", with({.publish_date = "ÄÖÜäöüßéèê"})},
    {"NodeThatIsNoObject", R"([{"title": "t"}])", with({})},
};

class NodeToEntry : public testing::TestWithParam<EntryCase> {};

TEST_P(NodeToEntry, BuildsRecord) {
    const auto node = nlohmann::json::parse(GetParam().node);
    EXPECT_EQ(catalogue::_node_to_entry(node, "Show", "Station"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, NodeToEntry, testing::ValuesIn(kEntryCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
