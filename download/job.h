#pragma once

// The download job without its window: the work list, the progress texts and
// the loop that works through the episodes, reporting through a sink.

#include "catalogue/episode.h"
#include "download/episode_state.h"
#include "download/media.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace download {

// The download parameters, fixed when the job starts.
struct Params {
    std::string folder;  // UTF-8, as the job will use it (date sub-folder included)
    std::string fmt;     // "mp3", "m4a" or "ogg"
    std::string abr;     // kbit/s: "96" ... "320"
};

// One checked row: its index in the list and a copy of its record.
struct WorkItem {
    long sel = 0;
    catalogue::Episode record;
};
using WorkList = std::vector<WorkItem>;

enum class BoxIcon { information, warning, error };

// Where the job reports. Called on the job's thread and on its conversion
// threads, one call at a time (the job sees to that); an implementation
// posts each call on to the user-interface thread, in order. A status line
// comes with its gauge (0 to 100; nullopt leaves the gauge as it is), a row's
// mark as the episode's state.
class JobSink {
public:
    virtual ~JobSink() = default;
    virtual void status(const std::string& text, std::optional<double> gauge) = 0;
    virtual void mark(long row, EpisodeState state) = 0;
    virtual void box(const std::string& message, const std::string& caption, BoxIcon icon) = 0;
    virtual void done(std::size_t total, const std::string& folder) = 0;
};

// One episode: fetched on the job's thread, converted as a task of the
// job's Conversions; `done` tells how it ended (media.h's download()).
using Downloader = std::function<void(const Request&, Conversions&, const Done&)>;
// A downloader that does all of an episode on the job's thread.
Downloader synchronous(std::function<Outcome(const Request&)> download);

// Downloads one episode after another; each conversion runs beside the
// next downloads, up to `slots` at once. Reports done once the last
// conversion has ended. Failures of single episodes are reported and the
// job goes on. First removes what earlier jobs left in the folder and no
// job will take up again, never a part of this job's episodes. `name_case`
// says how the folder compares names; empty: the folder is asked once.
void run_job(const WorkList& selections, const Params& params, const Downloader& download, JobSink& sink,
             unsigned slots = 1, std::optional<platform::NameCase> name_case = std::nullopt);

// "Starte Download {i+1}/{total}: {base}" with the base cut to 55 code points.
std::string start_text(std::size_t i, std::size_t total, std::string_view base);
// The three texts of a downloading report: " 42.3%" (empty without a total),
// "1.20MiB/s", "00:12" (empty while neither the total nor a speed is known);
// while no byte comes, "keine Daten seit 12 s" in place of speed and time left.
struct ProgressTexts {
    std::string percent, speed, eta;
    std::string quiet{};
};
ProgressTexts progress_texts(const Progress& p);
std::string percent_text(double percent);
std::string speed_text(double bytes_per_second);
std::string eta_text(double seconds);
// "Download {i+1}/{total}:  {percent}  {speed}  ETA {eta}", the percentage
// trimmed; while no byte comes "Download {i+1}/{total}:  {percent}  {quiet}".
std::string progress_text(std::size_t i, std::size_t total, const ProgressTexts& texts);
// The gauge of a downloading report: the whole-number part of the share that
// came, as the percentage shows it (to a tenth); 0 without a total.
double progress_gauge(const Progress& p);
// "Download {i+1}/{total} fertig, konvertiere…"
std::string finished_text(std::size_t i, std::size_t total);
// "Download {i+1}/{total}: Verbindung unterbrochen – neuer Versuch in 8 s",
// or the busy server's status in place of the broken connection.
std::string waiting_text(std::size_t i, std::size_t total, const Progress& p);

// A calendar date and the sub-folder named after it ("%Y-%m-%d").
struct LocalDate {
    int year = 1970, month = 1, day = 1;
};
LocalDate local_today();
std::string date_folder_name(const LocalDate& date);

// Why a folder could not be made, in words for the user.
std::string folder_error_reason(const std::error_code& ec);

// Creates the folder (UTF-8) with all missing parents; an existing folder is
// fine. Returns why it failed, or an empty text.
std::string create_folder(const std::string& folder);

}  // namespace download
