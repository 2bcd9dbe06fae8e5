// The real main window with a scripted catalogue, for the screen-reader test
// (a11y_check.py): searches for "Rock & Pop", which brings 60 hits, prints
// "ready" once the first page is shown and the list has the focus, then waits
// for the test to read the window over AT-SPI and to press keys. Reaches no
// network.
#include "window_walk.h"

#include "catalogue/episode.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using catalogue::Episode;

std::vector<Episode> hits(int count) {
    std::vector<Episode> out;
    for (int i = 0; i < count; ++i) {
        Episode e;
        e.station = "NDR";
        e.show = "Rock & Pop – Die Plattenkiste";
        e.title = "Folge " + std::to_string(i + 1);
        e.publish_date = "2025-11-03";
        e.duration = 1800 + i;
        e.url = "https://media.example/" + std::to_string(i + 1) + ".mp3";
        e.play_url = e.url;
        e.website = "https://www.example/episode/" + std::to_string(i + 1);
        out.push_back(e);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    walk::Walk reader;
    reader.root = std::filesystem::temp_directory_path() / ("sendefang-a11y-" + std::to_string(::getpid()));
    reader.remove_root = true;
    reader.services.search = [](const std::string&, int) { return hits(60); };
    reader.services.open_url = [](const wxString& url) {
        std::printf("opened %s\n", url.utf8_str().data());
        std::fflush(stdout);
    };
    reader.steps = {walk::search("Rock & Pop"), walk::after_search([](ui::Sendefang& window) { window.Raise(); })};
    reader.settle_ticks = 4;  // posted updates land
    walk::run(argc, argv, std::move(reader));
}
