#pragma once
// The media downloader, scripted per address, for window tests of the download job.

#include "platform/media_downloader.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace test {

class ScriptedDownload {
public:
    // One step of a download, run in order on the download thread.
    struct Step {
        enum Kind { report, hold, fail } kind = report;
        platform::media::Progress progress{};
        std::string error{};

        static Step downloading(std::string percent, std::string speed, std::string eta) {
            return {report, {"downloading", std::move(percent), std::move(speed), std::move(eta)}};
        }
        static Step finished() { return {report, {"finished", "", "", ""}}; }
        // Waits until the test calls release().
        static Step wait() { return {hold}; }
        static Step failure(std::string text) { return {fail, {}, std::move(text)}; }
    };

    // Without a script an address downloads at once: 100 %, then finished.
    void script(const std::string& url, std::vector<Step> steps) {
        std::lock_guard lock(_mutex);
        _scripts[url] = std::move(steps);
    }

    // Lets the thread waiting at a hold step go on.
    void release() {
        std::lock_guard lock(_mutex);
        ++_releases;
        _cv.notify_all();
    }
    // Teardown: nothing waits any more.
    void release_all() {
        std::lock_guard lock(_mutex);
        _releases = 1 << 30;
        _cv.notify_all();
    }
    bool waiting() const {
        std::lock_guard lock(_mutex);
        return _holds > _releases;
    }
    // The requests seen so far (without their callbacks).
    std::vector<platform::media::Request> requests() const {
        std::lock_guard lock(_mutex);
        return _requests;
    }
    size_t finished_calls() const {
        std::lock_guard lock(_mutex);
        return _finished;
    }

    platform::media::Outcome operator()(const platform::media::Request& r) {
        std::vector<Step> steps;
        {
            std::lock_guard lock(_mutex);
            platform::media::Request seen = r;
            seen.progress = nullptr;
            _requests.push_back(seen);
            const auto it = _scripts.find(r.url);
            steps = it != _scripts.end()
                        ? it->second
                        : std::vector<Step>{Step::downloading("100%", "9MiB/s", "00:00"), Step::finished()};
        }
        struct Count {
            ScriptedDownload* self;
            ~Count() {
                std::lock_guard lock(self->_mutex);
                ++self->_finished;
            }
        } count{this};
        for (const Step& s : steps) {
            if (s.kind == Step::report && r.progress) r.progress(s.progress);
            if (s.kind == Step::fail) throw platform::media::Error(s.error);
            if (s.kind == Step::hold) {
                std::unique_lock lock(_mutex);
                const int mine = ++_holds;
                _cv.wait(lock, [&] { return _releases >= mine; });
            }
        }
        return platform::media::Outcome::converted;
    }

private:
    mutable std::mutex _mutex;
    std::condition_variable _cv;
    std::map<std::string, std::vector<Step>> _scripts;
    std::vector<platform::media::Request> _requests;
    int _holds = 0, _releases = 0;
    size_t _finished = 0;
};

}  // namespace test
