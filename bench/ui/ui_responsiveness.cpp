// How responsive the window stays while a search waits on a slow service.
//
// A loopback GraphQL server over TLS answers only after 5 seconds. A 10 ms
// timer on the user-interface thread records when it fires; the longest gap
// between two firings while the search runs is compared with the longest gap
// over an equally long idle stretch measured in the same run.
#include "config/paths.h"
#include "app/services.h"
#include "catalogue/gql.h"
#include "catalogue/search.h"
#include "tests/support/loopback_server.h"
#include "tests/support/toolkit.h"
#include "ui/main_window.h"
#include "ui/system_services.h"

#include <nlohmann/json.hpp>

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Gaps {
    double longest_ms = 0;
    int ticks = 0;
};

// Runs the event loop until done() holds, recording the 10 ms timer's gaps.
Gaps measure(const std::function<bool()>& done) {
    Gaps gaps;
    wxEventLoop loop;
    wxTimer timer;
    auto last = Clock::now();
    timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        const auto now = Clock::now();
        gaps.longest_ms = std::max(gaps.longest_ms, std::chrono::duration<double, std::milli>(now - last).count());
        last = now;
        ++gaps.ticks;
        if (done()) loop.Exit();
    });
    timer.Start(10);
    loop.Run();
    return gaps;
}

std::string slow_reply(const std::string&) {
    return test_support::http_reply(
        200, "OK", R"({"data": {"search": {"items": {"nodes": [{"id": "a", "title": "Eins"}]}, "programSets": {"nodes": []}}}})");
}

}  // namespace

int main(int argc, char** argv) {
    if (!test_support::start_toolkit(argc, argv)) return 2;

    test_support::TestPki pki;
    test_support::LoopbackServer server(slow_reply, {.tls = pki.server(), .delay = 5000ms});
    const catalogue::GqlEndpoint endpoint{server.url("/graphql"), pki.ca_file()};

    // The window reads its remembered folder from a throwaway installation.
    ui::WindowServices services = ui::system_services(
        config::InstallPaths::for_program_folder(std::filesystem::temp_directory_path() / "sendefang-bench" /
                                                 "Sendefang"),
        {}, app::media_downloader({}));  // the search is the test's, no download here
    services.search = [endpoint](const std::string& q, int n) {
        return catalogue::search_audiothek(q, n, [endpoint](const std::string& query, const nlohmann::ordered_json& v) {
            return catalogue::_gql(query, v, endpoint);
        });
    };
    services.bell = [] {};
    auto* window = new ui::Sendefang(services);

    const auto idle_until = Clock::now() + 5s;
    const Gaps idle = measure([&] { return Clock::now() >= idle_until; });

    window->controls().search_text->ChangeValue(L"Hörspiel");
    wxCommandEvent enter;
    const auto started = Clock::now();
    window->on_search(enter);
    const Gaps busy = measure([&] { return !window->is_searching(); });
    const double search_s = std::chrono::duration<double>(Clock::now() - started).count();

    wxTheApp->Yield(true);  // let the posted results land
    const int rows = window->controls().result_list->GetItemCount();
    std::printf("search took %.2f s (server waits 5 s) and listed %d row(s)\n", search_s, rows);
    std::printf("longest gap between 10 ms ticks: idle %.1f ms (%d ticks), during the search %.1f ms (%d ticks)\n",
                idle.longest_ms, idle.ticks, busy.longest_ms, busy.ticks);
    std::printf("ratio search/idle: %.2f; target: under 50 ms during the search -> %s\n",
                busy.longest_ms / idle.longest_ms, busy.longest_ms < 50 ? "met" : "MISSED");

    window->Destroy();
    test_support::stop_toolkit();
    std::fflush(nullptr);
    std::quick_exit(busy.longest_ms < 50 && rows == 1 ? 0 : 1);
}
