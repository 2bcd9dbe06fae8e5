#pragma once

// The user-interface thread's queue for code that runs without a window
// (the runner's tests, the download benchmark): posts from any thread wait
// here until the caller's thread runs them.

#include "download/runner.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace test_support {

class PostQueue {
public:
    download::Post post() {
        return [this](std::function<void()> fn) {
            std::lock_guard lock(_mutex);
            _posts.push_back(std::move(fn));
            _cv.notify_all();
        };
    }

    // Runs posts, also those they make, until pred holds; false when no post
    // came within `limit` of the start while pred did not hold yet.
    bool run_until(const std::function<bool()>& pred, std::chrono::steady_clock::duration limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            std::unique_lock lock(_mutex);
            if (!_cv.wait_until(lock, deadline, [&] { return !_posts.empty(); })) return false;
            auto fn = std::move(_posts.front());
            _posts.pop_front();
            lock.unlock();
            fn();
        }
        return true;
    }

private:
    std::mutex _mutex;
    std::condition_variable _cv;
    std::deque<std::function<void()>> _posts;
};

}  // namespace test_support
