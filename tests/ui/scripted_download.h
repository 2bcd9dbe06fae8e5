#pragma once
// The episode downloader, scripted per address, for window tests of the download job.

#include "download/media.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace test {

class ScriptedDownload {
public:
    // One step of a download, run in order on the download thread.
    struct Step {
        enum Kind { report, hold, fail } kind = report;
        download::Progress progress{};
        std::string error{};

        static Step downloading(std::uint64_t bytes, std::uint64_t total, double bytes_per_second) {
            return {report, {download::Stage::downloading, bytes, total, bytes_per_second}};
        }
        static Step finished() { return {report, {download::Stage::finished, 0, std::nullopt, 0}}; }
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
    std::vector<download::Request> requests() const {
        std::lock_guard lock(_mutex);
        return _requests;
    }
    size_t finished_calls() const {
        std::lock_guard lock(_mutex);
        return _finished;
    }

    download::Outcome operator()(const download::Request& r) {
        std::vector<Step> steps;
        {
            std::lock_guard lock(_mutex);
            download::Request seen = r;
            seen.progress = nullptr;
            _requests.push_back(seen);
            const auto it = _scripts.find(r.url);
            steps = it != _scripts.end()
                        ? it->second
                        : std::vector<Step>{Step::downloading(100, 100, 9 << 20), Step::finished()};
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
            if (s.kind == Step::fail) throw download::Error(s.error);
            if (s.kind == Step::hold) {
                std::unique_lock lock(_mutex);
                const int mine = ++_holds;
                _cv.wait(lock, [&] { return _releases >= mine; });
            }
        }
        return download::Outcome::converted;
    }

private:
    mutable std::mutex _mutex;
    std::condition_variable _cv;
    std::map<std::string, std::vector<Step>> _scripts;
    std::vector<download::Request> _requests;
    int _holds = 0, _releases = 0;
    size_t _finished = 0;
};

}  // namespace test
