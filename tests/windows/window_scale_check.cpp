// The Windows window at the scale Wine gives it (its LogPixels), run by
// scripts/windows/gui_scale.sh at 96 and at 144 dpi. Wine has one scale for
// every monitor, so a move to a monitor of another scale is made here: the
// new dpi and the frame's rectangle at that scale, as Windows sends them in
// WM_DPICHANGED. The frame must stay inside the work area, its action band
// above the taskbar; and on a 1280 by 1024 frame the list's status column
// stays in view without scrolling sideways.
#include "config/paths.h"
#include "catalogue/episode.h"
#include "tests/support/toolkit.h"
#include "ui/main_window.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/display.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#ifndef WM_DPICHANGED
#define WM_DPICHANGED 0x02E0
#endif

namespace {

using catalogue::Episode;
using ui::AudiothekResultList;

void pump_for(std::chrono::milliseconds span) {
    const auto deadline = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < deadline) {
        wxTheApp->Yield(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string text(const wxRect& r) {
    return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
           std::to_string(r.height);
}

class ScaledWindow : public ::testing::Test {
protected:
    void SetUp() override {
        root = std::filesystem::temp_directory_path() /
               ("sendefang-scale-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++serial));
        std::filesystem::create_directories(root / "Sendefang");
        const auto paths = config::InstallPaths::for_program_folder(root / "Sendefang");
        std::filesystem::create_directories(paths.DEFAULT_DOWNLOAD_DIR);
        ui::WindowServices services;  // nothing here leaves the window
        services.paths = paths;
        services.search = [](const std::string&, int) { return std::vector<Episode>{}; };
        services.open_url = [](const wxString&) {};
        services.bell = [] {};
        window = new ui::Sendefang(services);
        pump_for(std::chrono::milliseconds(500));
        dpi = window->GetDPI().y;
        std::printf("the frame opened at %d dpi: %s%s\n", dpi, text(window->GetScreenRect()).c_str(),
                    per_monitor_v2(static_cast<HWND>(window->GetHandle()))
                        ? ""
                        : " (aware of each monitor's scale in the first form only: the toolkit's handling"
                          " of WM_DPICHANGED is done by the test)");
    }

    void TearDown() override {
        window->Destroy();
        pump_for(std::chrono::milliseconds(100));
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    // What Windows sends when the frame reaches a monitor of `to` dpi: the new
    // dpi and the frame's rectangle where it stands, at the new scale.
    wxSize change_scale(int to) {
        const wxRect now = window->GetScreenRect();
        const wxSize suggested(MulDiv(now.width, to, dpi), MulDiv(now.height, to, dpi));
        RECT rect{now.x, now.y, now.x + suggested.x, now.y + suggested.y};
        const HWND hwnd = static_cast<HWND>(window->GetHandle());
        if (per_monitor_v2(hwnd)) {
            SendMessageW(hwnd, WM_DPICHANGED, MAKEWPARAM(to, to), reinterpret_cast<LPARAM>(&rect));
        } else {
            // Wine 8 knows per-monitor awareness only in its first form, for
            // which the toolkit leaves WM_DPICHANGED to the system, which does
            // nothing with it. What the toolkit does with the message where
            // the second form is known (wxNonOwnedWindow::HandleDPIChange):
            // new fonts and sizes for every window, the event, and the
            // suggested rectangle unless the frame's handler took the event.
            SetWindowPos(hwnd, nullptr, 0, 0, 0, 0,
                         SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOREDRAW | SWP_NOACTIVATE |
                             SWP_NOOWNERZORDER | SWP_NOSENDCHANGING | SWP_FRAMECHANGED);
            if (!window->MSWUpdateOnDPIChange(wxSize(dpi, dpi), wxSize(to, to)))
                window->SetSize(now.x, now.y, suggested.x, suggested.y, wxSIZE_ALLOW_MINUS_ONE);
            window->Refresh();
        }
        dpi = to;
        pump_for(std::chrono::milliseconds(300));
        return suggested;
    }

    // The awareness under which the toolkit handles WM_DPICHANGED itself.
    static bool per_monitor_v2(HWND hwnd) {
        return AreDpiAwarenessContextsEqual(GetWindowDpiAwarenessContext(hwnd),
                                            DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    }

    std::filesystem::path root;
    ui::Sendefang* window = nullptr;
    int dpi = 96;  // the frame's, as the last change of scale said
    static inline int serial = 0;
};

TEST_F(ScaledWindow, StaysInsideTheWorkAreaWhenTheScaleChanges) {
    const wxRect area = wxDisplay(window).GetClientArea();
    const int start = dpi;
    const struct {
        const char* what;
        wxPoint at;  // from the work area's corner, before the change
        int to;
    } cases[] = {
        {"to half as much again, near the top", {40, 30}, start * 3 / 2},
        {"back, sticking out right and below", {area.width / 2, area.height / 2}, start},
        {"half as much again, sticking out left and above", {-200, -150}, start * 3 / 2},
        {"back, near the corner", {10, 10}, start},
    };
    for (const auto& c : cases) {
        window->Move(area.x + c.at.x, area.y + c.at.y, wxSIZE_USE_EXISTING | wxSIZE_ALLOW_MINUS_ONE);
        pump_for(std::chrono::milliseconds(200));
        const wxSize suggested = change_scale(c.to);
        const wxRect frame = window->GetScreenRect();
        std::printf("%s (%d dpi): the frame is %s, Windows suggested %dx%d\n", c.what, c.to, text(frame).c_str(),
                    suggested.x, suggested.y);
        EXPECT_TRUE(area.Contains(frame)) << c.what << ": the frame " << text(frame)
                                          << " is not inside the work area " << text(area);
        EXPECT_GE(frame.width, std::min(suggested.x, area.width)) << c.what << ": it did not take the new scale";
        EXPECT_GE(frame.height, std::min(suggested.y, area.height)) << c.what << ": it did not take the new scale";
        const wxRect action = window->controls().dl_btn->GetScreenRect();
        EXPECT_TRUE(area.Contains(action)) << c.what << ": \"Download starten\" at " << text(action)
                                           << " is off the work area";
    }
}

// A page as a search brings it: more rows than fit, long titles and names,
// an ampersand, and the marks a job leaves.
std::vector<Episode> long_page() {
    const char* titles[] = {"Rock & Pop Spezial: Die Beatles & die Stones – eine Rivalität, die keine war",
                            "Von Woodstock bis Wacken: Wie Festivals die Musik verändert haben",
                            "Die Geschichte des Krautrock – Can, Neu! & Kraftwerk"};
    std::vector<Episode> rows;
    for (int i = 0; i < 14; ++i) {
        Episode e;
        e.title = titles[i % 3];
        e.show = i % 2 ? "Zeitfragen – Feature und Hintergrund" : "Rock & Pop – Die Sendung";
        e.station = i % 2 ? "Deutschlandfunk Kultur" : "SWR3";
        e.publish_date = "2023-09-30";
        e.duration = 3909;
        e.url = "https://media.example/" + std::to_string(i) + ".mp3";
        rows.push_back(e);
    }
    return rows;
}

TEST_F(ScaledWindow, StatusColumnStaysInViewOnA1280By1024Frame) {
    const wxRect area = wxDisplay(window).GetClientArea();
    window->SetSize(area.x, area.y, std::min(1280, area.width), std::min(1024, area.height));
    AudiothekResultList* list = window->controls().result_list;
    list->populate(long_page());
    list->mark_status(0, L"✓ Fertig");
    list->mark_status(1, L"✗ Fehler");
    list->mark_status(2, L"Konvertiert…");
    pump_for(std::chrono::milliseconds(400));

    std::vector<int> shown;
    for (int col = 0; col < list->GetColumnCount(); ++col) shown.push_back(list->GetColumnWidth(col));
    const std::vector<int>& wanted = list->wanted_widths();
    const int total = std::accumulate(shown.begin(), shown.end(), 0);
    const int client = list->GetClientSize().x;
    std::string widths;
    for (int w : shown) widths += std::to_string(w) + " ";
    std::printf("at %d dpi the list is %d px wide inside; its columns: %s(%d), wanting %d\n", dpi, client,
                widths.c_str(), total, std::accumulate(wanted.begin(), wanted.end(), 0));
    EXPECT_LE(total, client) << "the status column ends at " << total << " px, the list shows " << client;
    const LONG_PTR style = GetWindowLongPtrW(static_cast<HWND>(list->GetHandle()), GWL_STYLE);
    EXPECT_EQ(style & WS_HSCROLL, 0) << "the list scrolls sideways";
    for (int col : {AudiothekResultList::COL_NR, AudiothekResultList::COL_DATE, AudiothekResultList::COL_LENGTH,
                    AudiothekResultList::COL_DL, AudiothekResultList::COL_STATUS})
        EXPECT_EQ(shown[col], wanted[col]) << "column " << col << " gave way";
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!test_support::start_toolkit(argc, argv)) return 2;
    const int rc = RUN_ALL_TESTS();
    test_support::stop_toolkit();
    std::fflush(nullptr);
    std::_Exit(rc);
}
