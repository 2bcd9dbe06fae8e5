// Opens the real main window with a scripted catalogue, searches for a term with
// "&", turns to the second page and checks a few rows, then prints "ready" and
// waits to be photographed (scripts/screenshot.sh). Reaches no network.
#include "window_walk.h"

#include "catalogue/episode.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using catalogue::Episode;

std::vector<Episode> catalogue_of(int count) {
    struct Show {
        const char* station;
        const char* name;
        const char* topic;
    };
    const Show shows[] = {
        {"NDR", "Rock & Pop – Die Plattenkiste", "Die großen Alben der Siebziger"},
        {"WDR", "Klassik & Kaffee", "Sonntagsmatinee mit Beethoven & Brahms"},
        {"BR", "Zündfunk", "Rock & Pop aus Bayern: Neue Bands, neue Bühnen"},
        {"SWR", "Kraut & Rüben", "Gärtnern im Herbst"},
        {"Deutschlandfunk", "Rock et cetera", "Die Geschichte des Progressive Rock"},
        {"hr", "Pop & Politik", "Protestsongs zwischen Woodstock und heute"},
        {"rbb", "Rock & Pop – Nachtschicht", "Live aus dem Kesselhaus, Teil"},
    };
    std::vector<Episode> out;
    for (int i = 0; i < count; ++i) {
        const Show& s = shows[i % std::size(shows)];
        Episode e;
        e.station = s.station;
        e.show = s.name;
        e.title = std::string(s.topic) + " (" + std::to_string(i / 7 + 1) + ")";
        const int day = 28 - i % 28, month = 12 - (i / 28) % 12;
        char date[16];
        std::snprintf(date, sizeof date, "2025-%02d-%02d", month, day);
        e.publish_date = date;
        e.duration = 600 + (i * 733) % 6600;
        const std::string id = std::to_string(140000 + i);
        e.url = i % 11 == 5 ? "" : "https://media.example/audio/" + id + ".mp3";
        e.play_url = e.url;
        e.website = "https://www.example/episode/" + id;
        out.push_back(e);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const auto all = catalogue_of(137);
    walk::Walk demo;
    demo.root = std::filesystem::temp_directory_path() / "Sendefang-Demo";
    demo.services.search = [all](const std::string&, int n) {
        return std::vector<Episode>(all.begin(), all.begin() + std::min<size_t>(n, all.size()));
    };
    demo.steps = {
        walk::search("Rock & Pop"),
        walk::after_search([](ui::Sendefang& window) {
            wxCommandEvent none;
            window.on_page_next(none);
        }),
        [](ui::Sendefang& window) {
            if (window.is_page_fetching()) return false;
            // The end of page 2, where the numbers are widest.
            auto* list = window.controls().result_list;
            for (long row : {41, 44, 45}) list->CheckItem(row, true);
            list->set_focused_row(46);
            list->EnsureVisible(49);
            list->SetFocus();
            return true;
        },
    };
    demo.settle_ticks = 9;  // let posted updates land and the window paint
    walk::run(argc, argv, std::move(demo));
}
