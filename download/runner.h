#pragma once

// Starting the download job and carrying its reports back: the guards, the
// target folder with its date sub-folder, creating and remembering it, the
// job's thread, and whether a job runs. No toolkit: the window hands in how
// to post to its thread and receives the reports as plain data.

#include "catalogue/episode.h"
#include "config/paths.h"
#include "download/job.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace download {

// The folder the job saves into: the typed one, or with the date sub-folder
// inside it. Without a typed folder the dated one goes into `default_dir`.
std::string target_folder(const std::string& typed, bool date_subfolder, const LocalDate& today,
                          const std::filesystem::path& default_dir);

// Where a running job's reports land, on the user-interface thread. A mark
// names the record it belongs to, not a row: the rows may show another page.
// It says the episode's state; the view makes the words.
class JobView {
public:
    virtual ~JobView() = default;
    virtual void job_status(const std::string& text, std::optional<double> gauge) = 0;
    virtual void job_mark(const catalogue::Episode& record, EpisodeState state) = 0;
    virtual void job_box(const std::string& message, const std::string& caption, BoxIcon icon) = 0;
    // The job has ended, is_downloading() is false again and the chime has started.
    virtual void job_done(std::size_t total, const std::string& folder) = 0;
};

// Runs fn on the user-interface thread while the view lives, and drops it
// otherwise. Callable from any thread; posts run in the order they were made.
using Post = std::function<void(std::function<void()>)>;

// What the window knows when the download command runs.
struct StartRequest {
    WorkList selections;  // the checked rows of the page shown, ascending
    std::string folder;   // the folder field as typed (UTF-8)
    bool date_subfolder = false;
    std::string fmt, abr;
    bool searching = false;  // a new search runs (a page fetch does not count)
};

enum class Started {
    nothing_checked,  // ask the user to check an episode
    busy,             // a job or a new search runs: nothing happens
    folder_failed,    // the folder cannot be made: say why
    running,
};

class Runner {
public:
    using PlaySound = std::function<void(const std::filesystem::path& wav)>;
    // The runner and `view` must outlive every post that `post` runs. The
    // folder is dated inside DEFAULT_DOWNLOAD_DIR when none is typed and is
    // remembered in CONFIG_FILE; at the end of a job, play_sound gets
    // SOUND_FILE when that file exists.
    Runner(config::InstallPaths paths, Downloader download, std::function<LocalDate()> today, PlaySound play_sound,
           Post post, JobView& view);

    // Checks the guards, makes and remembers the folder, then starts the job
    // on a thread of its own. On folder_failed, `error` says why in words for the user.
    Started start(StartRequest request, std::string& error);
    bool is_downloading() const { return _downloading; }

private:
    config::InstallPaths _paths;
    Downloader _download;
    std::function<LocalDate()> _today;
    PlaySound _play_sound;
    Post _post;
    JobView& _view;
    bool _downloading = false;  // written on the user-interface thread only
};

}  // namespace download
