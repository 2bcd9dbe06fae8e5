#pragma once
// The episode downloader, scripted per address, for window tests of the download job.

#include "download/conversions.h"
#include "download/media.h"

#include <algorithm>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <set>
#include <vector>

namespace test {

class ScriptedDownload {
public:
    // One step of a download, run in order on the download thread.
    struct Step {
        enum Kind { report, hold, fail, convert } kind = report;
        download::Progress progress{};
        std::string error{};  // fail: the text; hold: a name release(name) lets go on

        static Step downloading(std::uint64_t bytes, std::uint64_t total, double bytes_per_second) {
            return {report, {download::Stage::downloading, bytes, total, bytes_per_second}};
        }
        static Step finished() { return {report, {download::Stage::finished, 0, std::nullopt, 0}}; }
        // Waits until the test calls release().
        static Step wait() { return {hold}; }
        static Step failure(std::string text) { return {fail, {}, std::move(text)}; }
        // Waits until the test calls release(name).
        static Step wait(std::string name) { return {hold, {}, std::move(name)}; }
        // The steps after it run as the episode's conversion, beside the
        // job's next downloads.
        static Step converting() { return {convert}; }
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
    // Lets the thread waiting at the hold of that name go on.
    void release(const std::string& name) {
        std::lock_guard lock(_mutex);
        _released.insert(name);
        _cv.notify_all();
    }
    bool waiting(const std::string& name) const {
        std::lock_guard lock(_mutex);
        return _waiting.contains(name);
    }
    // Teardown: nothing waits any more.
    void release_all() {
        std::lock_guard lock(_mutex);
        _releases = 1 << 30;
        _release_all = true;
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

    // The window's downloader: the steps up to converting() on the job's
    // thread, the rest as a task of the job's conversions.
    void operator()(const download::Request& r, download::Conversions& conversions, const download::Done& done) {
        std::vector<Step> steps = steps_for(r);
        const auto convert = std::find_if(steps.begin(), steps.end(), [](const Step& s) { return s.kind == Step::convert; });
        const bool converts = convert != steps.end();
        std::vector<Step> later(converts ? convert + 1 : convert, steps.end());
        steps.erase(convert, steps.end());
        auto run_steps = [this, r](const std::vector<Step>& part) {
            download::Result result;
            try {
                for (const Step& s : part) run(s, r);
                result.outcome = download::Outcome::converted;
            } catch (const std::exception& e) {
                result.error = e.what();
            }
            return result;
        };
        struct Count {
            ScriptedDownload* self;
            ~Count() {
                std::lock_guard lock(self->_mutex);
                ++self->_finished;
            }
        };
        download::Result first;
        {
            Count count{this};
            first = run_steps(steps);
        }
        if (!first.outcome || !converts) {
            done(first);
            return;
        }
        conversions.submit([this, run_steps, later, done] { done(run_steps(later)); });
    }

    download::Outcome operator()(const download::Request& r) {
        std::vector<Step> steps = steps_for(r);
        struct Count {
            ScriptedDownload* self;
            ~Count() {
                std::lock_guard lock(self->_mutex);
                ++self->_finished;
            }
        } count{this};
        for (const Step& s : steps) run(s, r);
        return download::Outcome::converted;
    }

private:
    std::vector<Step> steps_for(const download::Request& r) {
        std::lock_guard lock(_mutex);
        download::Request seen = r;
        seen.progress = nullptr;
        seen.claim = nullptr;
        _requests.push_back(seen);
        const auto it = _scripts.find(r.url);
        return it != _scripts.end() ? it->second
                                    : std::vector<Step>{Step::downloading(100, 100, 9 << 20), Step::finished()};
    }

    void run(const Step& s, const download::Request& r) {
        if (s.kind == Step::report && r.progress) r.progress(s.progress);
        if (s.kind == Step::fail) throw download::Error(s.error);
        if (s.kind == Step::hold && !s.error.empty()) {
            std::unique_lock lock(_mutex);
            _waiting.insert(s.error);
            _cv.wait(lock, [&] { return _release_all || _released.contains(s.error); });
            _waiting.erase(s.error);
        } else if (s.kind == Step::hold) {
            std::unique_lock lock(_mutex);
            const int mine = ++_holds;
            _cv.wait(lock, [&] { return _releases >= mine; });
        }
    }

    mutable std::mutex _mutex;
    std::condition_variable _cv;
    std::map<std::string, std::vector<Step>> _scripts;
    std::vector<download::Request> _requests;
    int _holds = 0, _releases = 0;
    std::set<std::string> _released, _waiting;
    bool _release_all = false;
    size_t _finished = 0;
};

}  // namespace test
