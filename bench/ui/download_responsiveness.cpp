// How responsive the window stays while it downloads and converts episodes.
//
// A loopback HTTP server serves a 4 MB mp3, throttled to 4 MB/s as from a real
// CDN, under three addresses. The real window downloads all three with the
// real media downloader and ffmpeg; a 10 ms timer on the user-interface thread
// records when it fires. The longest gap between two firings during the job is
// compared with the longest gap over an equally long idle stretch measured in
// the same run. Target: under 50 ms during the job; exit status 1 when missed
// or when the job did not save all three files.
#include "app/paths.h"
#include "app/services.h"
#include "platform/executable_lookup.h"
#include "platform/subprocess.h"
#include "tests/support/loopback_server.h"
#include "tests/support/modal_hook.h"
#include "tests/support/temp_dir.h"
#include "tests/support/toolkit.h"
#include "ui/main_window.h"
#include "ui/result_list.h"
#include "ui/utf8.h"

#include <stdlib.h>

#include <wx/app.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/dialog.h>
#include <wx/evtloop.h>
#include <wx/msgdlg.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kEpisodes = 3;
constexpr size_t kThrottle = 4'000'000;  // bytes per second

struct Gaps {
    double longest_ms = 0;
    int ticks = 0;
    double longest_at_s = 0;  // when the longest gap ended, from the start
    wxString longest_before;  // the status line just before it
};

// Runs the event loop until done() holds, recording the 10 ms timer's gaps;
// status() tells what the window showed, to place the longest gap.
Gaps measure(const std::function<bool()>& done, const std::function<wxString()>& status) {
    Gaps gaps;
    wxEventLoop loop;
    wxTimer timer;
    const auto start = Clock::now();
    auto last = start;
    wxString before = status();
    timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        const auto now = Clock::now();
        const double gap = std::chrono::duration<double, std::milli>(now - last).count();
        if (gap > gaps.longest_ms) {
            gaps.longest_ms = gap;
            gaps.longest_at_s = std::chrono::duration<double>(now - start).count();
            gaps.longest_before = before;
        }
        last = now;
        ++gaps.ticks;
        before = status();
        if (done()) loop.Exit();
    });
    timer.Start(10);
    loop.Run();
    return gaps;
}

void run(const fs::path& exe, std::vector<std::string> args) {
    args.insert(args.begin(), exe.string());
    platform::subprocess::Process p(exe, args);
    if (const int code = p.wait(); code != 0)
        throw std::runtime_error(exe.string() + " failed (" + std::to_string(code) + "): " + p.last_error_line());
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one.empty() ? "?" : one;
}

int bench(int argc, char** argv) {
    const auto ffmpeg = platform::find_executable("ffmpeg");
    if (!ffmpeg) throw std::runtime_error("ffmpeg not found on PATH");

    const test_support::TempDir temp("ui-download-bench");
    const fs::path dir = temp.path;

    // 100 s of mono audio at 320 kbit/s: 4 MB, a second per episode at 4 MB/s.
    const fs::path source = dir / "episode.mp3";
    run(*ffmpeg, {"-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine=f=330:d=100",
                  "-f", "lavfi", "-i", "anoisesrc=d=100:a=0.05", "-filter_complex",
                  "[0][1]amix=inputs=2,aformat=channel_layouts=mono:sample_rates=44100[a]", "-map", "[a]", "-c:a",
                  "libmp3lame", "-b:a", "320k", source.string()});
    const std::string episode = read_file(source);
    test_support::LoopbackServer server(
        [&episode](const std::string& raw) { return test_support::range_reply(raw, episode, "audio/mpeg"); },
        {.bytes_per_second = kThrottle});

    if (!test_support::start_toolkit(argc, argv)) return 2;

    // The window remembers its folder in a throwaway installation.
    app::init_paths(app::InstallPaths::for_program_folder(dir / "Sendefang"));
    const fs::path target = dir / "Downloads";
    // Every box is answered with OK at once and kept, so the job's boxes and
    // the final summary never wait for a user.
    test_support::ModalHook hook({}, wxID_OK);

    // The real media downloader, with the ffmpeg a start would resolve.
    ui::WindowServices services =
        app::default_services(std::filesystem::absolute(platform::find_executable("ffmpeg").value()));
    services.bell = [] {};
    services.play_sound = [](const fs::path&) {};
    auto* window = new ui::Sendefang(services);

    std::vector<catalogue::Episode> rows;
    for (int i = 1; i <= kEpisodes; ++i) {
        catalogue::Episode e;
        e.title = "Folge " + std::to_string(i);
        e.show = "Hörspiel";
        e.station = "WDR 5";
        e.duration = 100;
        e.publish_date = "2024-05-01";
        e.url = server.url("/folge" + std::to_string(i) + ".mp3");
        e.play_url = e.url;
        e.website = "https://www.ardaudiothek.de/episode/" + std::to_string(i);
        rows.push_back(e);
    }
    window->controls().result_list->populate(rows);
    for (long row = 0; row < kEpisodes; ++row) window->controls().result_list->CheckItem(row, true);
    window->controls().folder_text->SetValue(ui::utf8(target.string()));
    window->controls().date_cb->SetValue(false);
    window->controls().format_choice->SetStringSelection("mp3");
    // The window is shown and painted before a user could click: its first
    // drawing is no part of the job.
    const auto settled = Clock::now() + std::chrono::milliseconds(500);
    measure([&] { return Clock::now() >= settled; }, [] { return wxString(); });

    std::set<wxString> progress_texts;
    wxCommandEvent click;
    const auto started = Clock::now();
    window->on_download(click);
    const Gaps busy = measure([&] { return !window->is_downloading(); },
                              [&] {
                                  const wxString s = window->controls().status_lbl->GetLabelText();
                                  if (s.StartsWith("Download ") && s.Contains("%")) progress_texts.insert(s);
                                  return s;
                              });
    const double job_s = std::chrono::duration<double>(Clock::now() - started).count();
    const std::string load_after_job = load_average();

    const auto idle_until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(job_s));
    const Gaps idle = measure([&] { return Clock::now() >= idle_until; }, [] { return wxString(); });

    // The job must have done its work for the figures to mean anything.
    bool complete = true;
    int saved = 0;
    for (long row = 0; row < kEpisodes; ++row) {
        const fs::path file = target / ("Hörspiel - Folge " + std::to_string(row + 1) + " (2024-05-01).mp3");
        std::error_code ec;
        if (fs::file_size(file, ec) > 100'000 && !ec) ++saved;
        if (window->controls().result_list->GetItemText(row, ui::AudiothekResultList::COL_STATUS) != L"✓ Fertig") complete = false;
    }
    const bool summary_only = hook.seen.size() == 1 && hook.seen[0].caption == "Downloads fertig";
    if (saved != kEpisodes || !summary_only || progress_texts.empty()) complete = false;

    std::printf("Download job of %d mp3 episodes of %.1f MB each from a loopback server at %.0f MB/s, "
                "converted to mp3 at 192 kbit/s:\n",
                kEpisodes, episode.size() / 1e6, kThrottle / 1e6);
    std::printf("  job took %.2f s, saved %d of %d files, %zu distinct progress lines seen, load %s\n", job_s, saved,
                kEpisodes, progress_texts.size(), load_after_job.c_str());
    for (const auto& box : hook.seen)
        std::printf("  box \"%s\": %s\n", box.caption.utf8_string().c_str(), box.message.utf8_string().c_str());
    std::printf("  longest gap between 10 ms ticks: idle %.1f ms (%d ticks), during the job %.1f ms (%d ticks)\n",
                idle.longest_ms, idle.ticks, busy.longest_ms, busy.ticks);
    std::printf("  the job's longest gap ended %.2f s into it, after the status \"%s\"\n", busy.longest_at_s,
                busy.longest_before.utf8_string().c_str());
    std::printf("  ratio job/idle: %.2f; target: under 50 ms during the job -> %s\n", busy.longest_ms / idle.longest_ms,
                busy.longest_ms < 50 ? "met" : "MISSED");
    if (!complete) std::printf("  the job did not finish as expected\n");

    window->Destroy();
    wxTheApp->Yield(true);
    hook.Unregister();
    test_support::stop_toolkit();
    return busy.longest_ms < 50 && complete ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    int rc = 1;
    try {
        rc = bench(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ui download benchmark failed: %s\n", e.what());
    }
    std::fflush(nullptr);
    std::quick_exit(rc);
}
