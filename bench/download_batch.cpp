// A job of eight 30 MB episodes through the runner the window uses, against
// `xargs -P <cores>` running curl then the same ffmpeg command per episode.
//
// Once at full speed, once through a 4 MB/s line that all connections share.
// Rounds interleave the ways and swap their order. At full speed the target
// is the xargs way (1.05 x); through the line it is what no way can beat:
// the bytes over the line's rate, plus the last episode's conversion (one
// conversion alone, timed in the same round), 1.05 x that.
#include "bench/download_batch.h"

#include "app/services.h"
#include "bench/bench_common.h"
#include "bench/line_server.h"
#include "download/conversions.h"
#include "download/file_names.h"
#include "download/media.h"
#include "download/runner.h"
#include "ffmpeg/convert.h"
#include "platform/executable_lookup.h"
#include "results/pages.h"
#include "tests/support/post_queue.h"
#include "text/path.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {
namespace {

namespace fs = std::filesystem;

// Compares a job of several episodes run by download::Runner with the same work done by xargs,
// curl and ffmpeg, and judges the job by two ratios. The episodes are generated once and served
// from memory by a LineServer, first unthrottled, then at a fixed rate. Batch runs both ways in
// each round, checks that their files agree, and returns wall and CPU times. Recorder stands in
// for the window: it notes when each mark arrives, and those times become a Timeline. Its reset
// must come before each start of the runner, and the episode addresses must be set for the current
// server before either way runs.
constexpr int kEpisodes = 8;
constexpr int kRounds = 3;
constexpr std::size_t kLine = 4'000'000;  // bytes per second, for all connections together
constexpr double kTarget = 1.05;
const std::string kBitrate = "192";

// The bytes are held in memory for the server, while source stays on disk for the conversion that
// is timed alone.
struct Episode {
    std::string path;  // on the server
    fs::path source;   // the mp3 it serves
    std::string bytes;
    catalogue::Episode record;  // its url set per server
};

// Used by the xargs way and the lone conversion. The address becomes part of the output file, so
// it must be the one the job used, or the sizes would differ for that reason alone.
ffmpeg::Target target_of(const catalogue::Episode& r) {
    // As the downloader builds it: the record's tags and the address in the comment.
    return {"mp3", kBitrate, {r.title, r.show, r.station, r.publish_date, r.url}};
}

// Eight different episodes (another tone and noise each), 750 s of mono
// audio at 320 kbit/s, made side by side.
std::vector<Episode> make_episodes(const fs::path& dir, const fs::path& ffmpeg) {
    // Sized up front, so the references taken in the loop stay valid while the encoders are
    // started.
    std::vector<Episode> episodes(kEpisodes);
    std::vector<std::unique_ptr<platform::subprocess::Process>> makers;
    for (int k = 0; k < kEpisodes; ++k) {
        Episode& e = episodes[k];
        e.path = "/folge-" + std::to_string(k + 1) + ".mp3";
        e.source = dir / ("source-" + std::to_string(k + 1) + ".mp3");
        e.record.title = "Folge " + std::to_string(k + 1);
        e.record.show = "Hörspiel";
        e.record.station = "WDR 5";
        e.record.publish_date = "2024-05-01";
        e.record.duration = 750;
        // Tones run from 220 Hz for the first episode to 220 + 45 * 7 = 535 Hz for the eighth, and
        // the noise seeds from 1 to 8. At 320 kbit/s, 750 s come to 320000 / 8 * 750 = 30 million
        // bytes.
        const std::string tone = "sine=f=" + std::to_string(220 + 45 * k) + ":d=750";
        const std::string noise = "anoisesrc=d=750:a=0.05:seed=" + std::to_string(k + 1);
        makers.push_back(std::make_unique<platform::subprocess::Process>(
            ffmpeg, std::vector<std::string>{ffmpeg.string(), "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                                             "-f", "lavfi", "-i", tone, "-f", "lavfi", "-i", noise, "-filter_complex",
                                             "[0][1]amix=inputs=2,aformat=channel_layouts=mono:sample_rates=44100[a]",
                                             "-map", "[a]", "-c:a", "libmp3lame", "-b:a", "320k",
                                             e.source.string()}));
    }
    // Waiting begins after every encoder has been started; waiting inside the loop above would
    // make them run one after another.
    for (auto& p : makers)
        if (const int code = p->wait(); code != 0)
            throw std::runtime_error("making an episode failed: " + p->last_error_line());
    for (int k = 0; k < kEpisodes; ++k) {
        episodes[k].bytes = read_file(episodes[k].source);
        // Each file is compared with those before it. Equal episodes would hide a mix-up between
        // them from the later size check.
        for (int j = 0; j < k; ++j)
            if (episodes[j].bytes == episodes[k].bytes) throw std::runtime_error("two episodes are alike");
    }
    return episodes;
}

// What the window would show, with the time each mark came.
class Recorder : public download::JobView {
public:
    // A time of -1 means that the mark has not come. The state holds the latest mark and stays
    // empty if there was none.
    struct Row {
        std::optional<download::EpisodeState> state;
        double loading = -1, converting = -1, finished = -1;  // seconds after the start
    };

    // Clears what the previous round left behind, done above all: a stale true would end the next
    // wait at once. Rows are found by title, so the titles must be unique.
    void reset(const std::vector<Episode>& episodes, Clock::time_point start) {
        _start = start;
        rows.assign(episodes.size(), {});
        _row_of.clear();
        for (std::size_t k = 0; k < episodes.size(); ++k) _row_of[episodes[k].record.title] = k;
        boxes.clear();
        done = false;
        total = 0;
    }

    void job_status(const std::string&, std::optional<double>) override {}
    void job_mark(const catalogue::Episode& record, download::EpisodeState state) override {
        const auto it = _row_of.find(record.title);
        // Marks for a title outside this batch are dropped, so they cannot create a row.
        if (it == _row_of.end()) return;
        Row& row = rows[it->second];
        row.state = state;
        const double t = seconds_since(_start);
        if (state == download::EpisodeState::loading) row.loading = t;
        if (state == download::EpisodeState::converting) row.converting = t;
        if (state == download::EpisodeState::done) row.finished = t;
    }
    // Boxes are collected instead of shown, and run_job treats a single one as a failed run.
    void job_box(const std::string& message, const std::string& caption, download::BoxIcon) override {
        boxes.push_back(caption + ": " + message);
    }
    void job_done(std::size_t n, const std::string&) override {
        // The total is stored before done is set, since done is what the waiting code looks at.
        total = n;
        done = true;
    }

    std::vector<Row> rows;
    std::vector<std::string> boxes;
    bool done = false;
    std::size_t total = 0;

private:
    Clock::time_point _start;
    std::map<std::string, std::size_t> _row_of;
};

// How the job spent its time, from the marks' times.
struct Timeline {
    double downloads_end = 0;  // the last download's end ("Konvertiert…")
    double gaps = 0;           // between one download's end and the next one's start, summed
    double longest_gap = 0;
    double last_tail = 0;      // the last episode: from its download's end to "✓ Fertig"
    double longest_tail = 0;
    int at_once = 0;           // conversions still running after their download, at most at once
    double end_after_last = 0; // job_done after the last "✓ Fertig"
};

// Needs at least one row and the times of all three marks in each; run_job calls it after checking
// that every row ended as done. The job's end is given in seconds from the same start as the
// marks.
Timeline timeline_of(const std::vector<Recorder::Row>& rows, double job_end) {
    Timeline t;
    double last_finished = 0;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const Recorder::Row& r = rows[k];
        t.downloads_end = std::max(t.downloads_end, r.converting);
        if (k > 0) {
            // Assumes that downloads follow each other in row order. If episode 1 starts
            // converting at 8.0 s and episode 2 starts loading at 8.1 s, the gap is 0.1 s. An
            // overlap gives a negative gap, which lowers the sum but not the longest gap.
            const double gap = r.loading - rows[k - 1].converting;
            t.gaps += gap;
            t.longest_gap = std::max(t.longest_gap, gap);
        }
        t.longest_tail = std::max(t.longest_tail, r.finished - r.converting);
        last_finished = std::max(last_finished, r.finished);
        // The number running can rise only when a conversion starts, so counting at those moments
        // finds the peak. For conversions lasting 8-12, 10-15 and 13-16 s the counts are 1, 2 and
        // 2. One that ends exactly at a start is not counted.
        int running = 0;
        for (const Recorder::Row& other : rows)
            if (other.converting <= r.converting && other.finished > r.converting) ++running;
        t.at_once = std::max(t.at_once, running);
    }
    t.last_tail = rows.back().finished - rows.back().converting;
    t.end_after_last = job_end - last_finished;
    return t;
}

// Makes one shell word of any text. Inside single quotes only the quote itself is special: it is
// written as close, escaped quote, reopen, so it's becomes 'it'\''s'. An empty string still yields
// an argument, ''.
std::string quoted(const std::string& s) {
    std::string q = "'";
    for (const char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Wall and CPU seconds of one round. At full speed lone stays 0, as that conversion is not run.
struct Round {
    double job = 0, job_cpu = 0;
    double xargs = 0, xargs_cpu = 0;
    double lone = 0;  // one conversion alone (through the line only)
    Timeline timeline;
};

struct Setup {
    fs::path dir, curl, ffmpeg, xargs, sh;
    unsigned cores = 1;
};

// Runs the rounds with one runner, queue and view for both servers. It keeps references to the
// setup and the episodes, so both must outlive it.
class Batch {
public:
    Batch(const Setup& setup, std::vector<Episode>& episodes)
        : _setup(setup),
          _episodes(episodes),
          // The runner remembers its folder in a throwaway installation.
          _runner(config::InstallPaths::for_program_folder(setup.dir / "Sendefang"), app::media_downloader(setup.ffmpeg),
                  [] { return download::local_today(); }, [](const fs::path&) {}, _queue.post(), _view) {}

    // Every round's figures for one server.
    std::vector<Round> measure(const std::string& label, const std::string& tag, const LineServer& server,
                               bool throttled) {
        // Both ways read the address from the record, so this has to happen before the first round
        // on each server.
        for (Episode& e : _episodes) e.record.url = server.url(e.path);
        std::vector<Round> rounds;
        for (int round = 0; round < kRounds; ++round) {
            Round r;
            const fs::path job_folder = _setup.dir / ("job-" + tag + "-" + std::to_string(round + 1));
            const fs::path xargs_folder = _setup.dir / ("xargs-" + tag + "-" + std::to_string(round + 1));
            // The lambdas write their figures into r through a reference, which lets the order
            // below change without touching the results.
            auto job = [&] { run_job(job_folder, r); };
            auto xargs = [&] { run_xargs(xargs_folder, r); };
            auto lone = [&] {
                if (throttled) run_lone(r);
            };
            // Rounds 1 and 3 run the job first and round 2 runs it last, so a cache or a load that
            // drifts does not favour the same way each time.
            if (round % 2 == 0) {
                job();
                xargs();
                lone();
            } else {
                lone();
                xargs();
                job();
            }
            // Must come before the folders are deleted below.
            check_sizes(job_folder, xargs_folder);
            std::printf("  %s round %d: job %.2f s (ffmpeg CPU %.2f s), xargs %.2f s (CPU %.2f s)", label.c_str(),
                        round + 1, r.job, r.job_cpu, r.xargs, r.xargs_cpu);
            if (throttled) std::printf(", one conversion alone %.2f s", r.lone);
            std::printf("; job/xargs %.3f, load %s\n", r.job / r.xargs, load_average().c_str());
            const Timeline& t = r.timeline;
            std::printf("    job: downloads done at %.2f s (gaps between them %.2f s, longest %.2f s); "
                        "conversions after their download: up to %d at once, longest %.2f s, the last %.2f s; "
                        "end %.2f s after the last\n",
                        t.downloads_end, t.gaps, t.longest_gap, t.at_once, t.longest_tail, t.last_tail,
                        t.end_after_last);
            std::fflush(stdout);
            // A failed clean-up is ignored: it does not affect the figures, and each round uses
            // folders of its own.
            std::error_code ec;
            fs::remove_all(job_folder, ec);
            fs::remove_all(xargs_folder, ec);
            rounds.push_back(r);
        }
        return rounds;
    }

private:
    // Works out the file name through the download module's own naming functions instead of
    // listing the folder. The index must be the one run_job puts into the selection.
    fs::path job_output(const fs::path& folder, std::size_t k) const {
        const std::string name = download::file_name(download::episode_name(_episodes[k].record, static_cast<long>(k)),
                                                     "mp3", text::path_to_utf8(fs::absolute(folder)));
        return folder / text::path_from_utf8(name);
    }
    static fs::path xargs_output(const fs::path& folder, std::size_t k) {
        return folder / ("folge-" + std::to_string(k + 1) + ".mp3");
    }

    void run_job(const fs::path& folder, Round& r) {
        download::StartRequest request;
        for (std::size_t k = 0; k < _episodes.size(); ++k)
            request.selections.push_back({static_cast<long>(k), _episodes[k].record});
        request.folder = text::path_to_utf8(folder);
        request.fmt = "mp3";
        request.abr = kBitrate;
        // The counter is cumulative, so the job's share is the difference between two readings.
        // The request is built before the clock starts.
        const double cpu = children_cpu();
        const auto start = Clock::now();
        // The view must be ready before the start, since marks may follow from then on.
        _view.reset(_episodes, start);
        std::string error;
        if (_runner.start(std::move(request), error) != download::Started::running)
            throw std::runtime_error("the job did not start: " + error);
        // Handles the posted calls on this thread until job_done has set the flag, or gives up
        // after 1200 s.
        if (!_queue.run_until([&] { return _view.done; }, std::chrono::seconds(1200)))
            throw std::runtime_error("the job did not end within 20 minutes");
        r.job = seconds_since(start);
        r.job_cpu = children_cpu() - cpu;

        // Box texts are printed before the throw, because the exception itself does not carry
        // them.
        for (const std::string& box : _view.boxes) std::fprintf(stderr, "  job's box: %s\n", box.c_str());
        if (!_view.boxes.empty()) throw std::runtime_error("the job showed a box");
        if (_view.total != _episodes.size()) throw std::runtime_error("the job reported another total");
        for (std::size_t k = 0; k < _view.rows.size(); ++k)
            if (const auto state = _view.rows[k].state; state != download::EpisodeState::done)
                throw std::runtime_error("episode " + std::to_string(k + 1) + " ended as \"" +
                                         (state ? results::mark_text(*state) : std::string()) +
                                         "\", not \"" + results::mark_text(download::EpisodeState::done) + "\"");
        // The folder must hold one file per episode and nothing else, so a partial file left
        // behind fails the run.
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++entries;
        if (entries != _episodes.size()) throw std::runtime_error("the job left other files in its folder");
        r.timeline = timeline_of(_view.rows, r.job);
    }

    void run_xargs(const fs::path& folder, Round& r) {
        fs::create_directories(folder);
        const fs::path list = folder / "episodes.txt";
        {
            // This block closes the list before xargs reads it, and each script is closed at the
            // end of its turn. Writing them happens before the clock starts and costs the xargs
            // way nothing.
            std::ofstream names(list);
            for (std::size_t k = 0; k < _episodes.size(); ++k) {
                const fs::path part = folder / ("folge-" + std::to_string(k + 1) + ".part");
                const fs::path script = folder / ("folge-" + std::to_string(k + 1) + ".sh");
                std::ofstream s(script);
                // Each script is a single line: curl, then && exec ffmpeg. With -f an HTTP error
                // makes curl fail, so no conversion starts; exec lets ffmpeg replace the shell
                // instead of running beside it.
                s << quoted(_setup.curl.string()) << " -s -S -f -o " << quoted(part.string()) << " "
                  << quoted(_episodes[k].record.url) << " && exec";
                for (const std::string& arg : ffmpeg::ffmpeg_args(_setup.ffmpeg, "file:" + part.string(),
                                                                  xargs_output(folder, k),
                                                                  target_of(_episodes[k].record)))
                    s << " " << quoted(arg);
                s << "\n";
                // xargs splits its input at blanks and interprets quotes, so the working folder's
                // path must contain neither.
                names << script.string() << "\n";
            }
        }
        const double cpu = children_cpu();
        const auto start = Clock::now();
        // With -n 1 each shell gets one script, and -P starts the next as soon as a slot is free.
        // On 4 cores, four episodes are loaded or converted at a time and the other four follow
        // one by one.
        run(_setup.xargs, {"-a", list.string(), "-P", std::to_string(_setup.cores), "-n", "1", _setup.sh.string()});
        r.xargs = seconds_since(start);
        r.xargs_cpu = children_cpu() - cpu;
    }

    // The last episode's conversion, alone on the machine, from its whole file.
    void run_lone(Round& r) {
        const fs::path out = _setup.dir / "lone.mp3";
        const Episode& e = _episodes.back();
        const auto start = Clock::now();
        run_args(_setup.ffmpeg,
                 ffmpeg::ffmpeg_args(_setup.ffmpeg, "file:" + e.source.string(), out, target_of(e.record)));
        r.lone = seconds_since(start);
        fs::remove(out);
    }

    // ffmpeg reading a pipe does not trim the source's padding at its end as
    // it does reading the file: a streamed conversion may have one mp3 frame
    // (627 bytes at 192 kbit/s, 26 ms) more. Anything beyond is another file.
    void check_sizes(const fs::path& job_folder, const fs::path& xargs_folder) const {
        // Integer division: 144 * 192000 / 44100 is 626, and 1 more makes 627. The 192000 must
        // follow kBitrate, and 44100 the sample rate of the episodes.
        constexpr std::uintmax_t kFrame = 144 * 192'000 / 44'100 + 1;
        for (std::size_t k = 0; k < _episodes.size(); ++k) {
            const auto ours = fs::file_size(job_output(job_folder, k));
            const auto theirs = fs::file_size(xargs_output(xargs_folder, k));
            // File sizes are unsigned, so the smaller is taken from the larger; the other way
            // round the result would wrap to a huge number.
            if ((ours > theirs ? ours - theirs : theirs - ours) > kFrame)
                throw std::runtime_error("episode " + std::to_string(k + 1) + ": the job made " +
                                         std::to_string(ours) + " bytes, xargs " + std::to_string(theirs));
        }
    }

    const Setup& _setup;
    // Not const, because measure writes each server's address into the records.
    std::vector<Episode>& _episodes;
    // The queue and the view must stay declared before the runner: members are built in this
    // order, and the runner's constructor is given both. They are also destroyed after it.
    test_support::PostQueue _queue;
    Recorder _view;
    download::Runner _runner;
};

}  // namespace

bool download_batch(const fs::path& dir, const fs::path& curl, const fs::path& ffmpeg) {
    Setup setup;
    setup.dir = dir;
    setup.curl = curl;
    setup.ffmpeg = ffmpeg;
    setup.xargs = platform::find_executable("xargs").value_or("");
    setup.sh = platform::find_executable("sh").value_or("");
    // A program that was not found arrives here as an empty path, which stops the run before the
    // episodes are made.
    if (setup.xargs.empty() || setup.sh.empty()) throw std::runtime_error("xargs or sh not found on PATH");
    setup.cores = usable_cores();

    std::printf("\nMaking %d different 30 MB mp3 episodes ...\n", kEpisodes);
    std::fflush(stdout);
    std::vector<Episode> episodes = make_episodes(dir, ffmpeg);
    // Maps the path on the server to the bytes it serves; both servers get the same map.
    std::map<std::string, std::string> files;
    std::uint64_t bytes = 0;
    for (const Episode& e : episodes) {
        files[e.path] = e.bytes;
        bytes += e.bytes.size();
    }
    std::printf("Eight episodes, %.1f MB in all; %u cores (nproc), the job converts up to %u at once; "
                "%d rounds each way, interleaved.\n",
                bytes / 1e6, setup.cores, download::Conversions::machine_slots(), kRounds);
    std::fflush(stdout);

    // One runner for every round, as the window keeps one.
    Batch batch(setup, episodes);
    std::vector<Round> fast, slow;
    {
        // The block ends this server before the throttled one starts, so the two measurements
        // never share the machine.
        LineServer server(files);
        fast = batch.measure("full speed", "fast", server, false);
    }
    {
        LineServer server(files, kLine);
        slow = batch.measure("4 MB/s", "line", server, true);
    }

    // Eight episodes of 30 million bytes over 4 million bytes per second take 60 s, however many
    // connections share the line. The cast keeps the fraction.
    const double download_floor = static_cast<double>(bytes) / kLine;
    std::vector<double> fast_ratio, slow_ratio, slow_xargs_ratio, slow_floor, fast_cpu_floor, slow_cpu_floor,
        fast_job, fast_xargs, slow_job, slow_xargs, lone, job_cpu;
    for (const Round& r : fast) {
        fast_ratio.push_back(r.job / r.xargs);
        fast_job.push_back(r.job);
        fast_xargs.push_back(r.xargs);
        // The time ffmpeg would need if its work filled every core evenly: 40 CPU seconds on 8
        // cores make 5 s. It is printed for comparison and takes no part in the verdict.
        fast_cpu_floor.push_back(r.xargs_cpu / setup.cores);
        job_cpu.push_back(r.job_cpu);
    }
    for (const Round& r : slow) {
        // Uses the lone conversion of the same round, so a slow spell on the machine raises floor
        // and job together. With 60 s of bytes and a conversion of 5 s the floor is 65 s, and a
        // job of 67 s gives 1.031.
        const double floor = download_floor + r.lone;
        slow_ratio.push_back(r.job / floor);
        slow_xargs_ratio.push_back(r.job / r.xargs);
        slow_floor.push_back(floor);
        slow_job.push_back(r.job);
        slow_xargs.push_back(r.xargs);
        slow_cpu_floor.push_back(r.xargs_cpu / setup.cores);
        lone.push_back(r.lone);
    }
    // The median of the per-round ratios, not the ratio of the two medians, so each job is
    // compared with its own round.
    const double fast_median = median(fast_ratio);
    const double slow_median = median(slow_ratio);
    const bool fast_ok = fast_median <= kTarget;
    const bool slow_ok = slow_median <= kTarget;

    // The words Eight and 30 MB are fixed text here, so they must be changed along with kEpisodes
    // or the length of the episodes.
    std::printf("\nEight 30 MB episodes, job against xargs -P %u (medians over the rounds):\n", setup.cores);
    std::printf("  full speed: job %.2f s, xargs %.2f s; ratio %.3f x (target <= %.2f) %s\n", median(fast_job),
                median(fast_xargs), fast_median, kTarget, fast_ok ? "ok" : "MISSED");
    std::printf("              floor: ffmpeg's CPU over the cores %.2f s (the job's ffmpeg CPU %.2f s)\n",
                median(fast_cpu_floor), median(job_cpu));
    std::printf("  4 MB/s:     job %.2f s, floor %.2f s (%.2f s of bytes over the line + %.2f s of one conversion); "
                "ratio %.3f x (target <= %.2f) %s\n",
                median(slow_job), median(slow_floor), download_floor, median(lone), slow_median, kTarget,
                slow_ok ? "ok" : "MISSED");
    // Through the throttled line the comparison with xargs is information; the target there is the
    // floor.
    std::printf("              xargs %.2f s, job/xargs %.3f x; ffmpeg's CPU over the cores %.2f s\n",
                median(slow_xargs), median(slow_xargs_ratio), median(slow_cpu_floor));
    return fast_ok && slow_ok;
}

}  // namespace bench
