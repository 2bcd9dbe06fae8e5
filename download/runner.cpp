#include "download/runner.h"

#include "config/settings.h"
#include "download/conversions.h"
#include "text/path.h"

#include <map>
#include <memory>
#include <thread>

namespace download {
namespace {

namespace fs = std::filesystem;

void play_done_sound(const Runner::PlaySound& play, const fs::path& wav) {
    try {
        std::error_code ec;
        if (play && fs::is_regular_file(wav, ec)) play(wav);
    } catch (...) {
        // The chime is a nicety: nothing to report.
    }
}

// The job's sink, called one at a time from the job's thread and its
// conversion threads: each report crosses as plain data. Status
// texts take a second turn of the queue in the window; marks, boxes and the
// end take one here too, so everything lands in the order the thread made it.
class PostingSink : public JobSink {
public:
    PostingSink(Post post, JobView& view, bool& downloading, Runner::PlaySound play_sound, fs::path sound_file,
                const WorkList& selections)
        : _post(std::move(post)),
          _view(view),
          _downloading(downloading),
          _play_sound(std::move(play_sound)),
          _sound_file(std::move(sound_file)) {
        for (const WorkItem& item : selections) _records.emplace(item.sel, item.record);
    }

    void status(const std::string& text, std::optional<double> gauge) override {
        _post([&view = _view, text, gauge] { view.job_status(text, gauge); });
    }
    void mark(long row, EpisodeState state) override {
        const auto it = _records.find(row);
        if (it == _records.end()) return;
        twice([&view = _view, record = it->second, state] { view.job_mark(record, state); });
    }
    void box(const std::string& message, const std::string& caption, BoxIcon icon) override {
        twice([&view = _view, message, caption, icon] { view.job_box(message, caption, icon); });
    }
    void done(std::size_t total, const std::string& folder) override {
        twice([&view = _view, &downloading = _downloading, play = _play_sound, wav = _sound_file, total, folder] {
            downloading = false;
            play_done_sound(play, wav);
            view.job_done(total, folder);
        });
    }

private:
    void twice(std::function<void()> fn) {
        _post([post = _post, fn = std::move(fn)] { post(fn); });
    }

    Post _post;
    JobView& _view;
    bool& _downloading;  // touched only inside posts, on the user-interface thread
    Runner::PlaySound _play_sound;
    fs::path _sound_file;
    std::map<long, catalogue::Episode> _records;  // row -> the record it showed at the start
};

}  // namespace

std::string target_folder(const std::string& typed, bool date_subfolder, const LocalDate& today,
                          const fs::path& default_dir) {
    if (!date_subfolder) return typed;
    const fs::path parent = typed.empty() ? default_dir : text::path_from_utf8(typed);
    return text::path_to_utf8(parent / date_folder_name(today));
}

Runner::Runner(config::InstallPaths paths, Downloader download, std::function<LocalDate()> today,
               PlaySound play_sound, Post post, JobView& view)
    : _paths(std::move(paths)),
      _download(std::move(download)),
      _today(std::move(today)),
      _play_sound(std::move(play_sound)),
      _post(std::move(post)),
      _view(view) {}

Started Runner::start(StartRequest request, std::string& error) {
    // This test comes first, so the question also comes while a search runs.
    if (request.selections.empty()) return Started::nothing_checked;
    if (_downloading || request.searching) return Started::busy;  // a page fetch may run alongside

    const std::string folder =
        target_folder(request.folder, request.date_subfolder, _today ? _today() : local_today(),
                      _paths.DEFAULT_DOWNLOAD_DIR);
    // A folder that cannot be made stops the job before it starts.
    if (const std::string reason = create_folder(folder); !reason.empty()) {
        error = folder.empty() ? reason
                               : "Der Speicherordner lässt sich nicht anlegen:\n" + folder + "\n\n" + reason;
        return Started::folder_failed;
    }
    _downloading = true;
    config::save_download_dir(_paths, folder);

    Params params{folder, std::move(request.fmt), std::move(request.abr)};
    auto sink = std::make_shared<PostingSink>(_post, _view, _downloading, _play_sound, _paths.SOUND_FILE,
                                              request.selections);
    std::thread([download = _download, sink, selections = std::move(request.selections),
                 params = std::move(params)] {
        try {
            run_job(selections, params, download, *sink, Conversions::machine_slots());
        } catch (...) {
            // Never leave the window in the running state.
            sink->done(selections.size(), params.folder);
        }
    }).detach();
    return Started::running;
}

}  // namespace download
