#pragma once

// Where a job's conversions run: up to one per core side by side, each on a
// thread that lives until the job ends (a child ffmpeg dies with the thread
// that started it). The queue is short, so a job of many episodes holds a
// few parts open, not all of them.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace download {

class Conversions {
public:
    // `slots` conversions at once (at least one); as many may wait.
    explicit Conversions(unsigned slots);
    // Waits for every task.
    ~Conversions();
    Conversions(const Conversions&) = delete;
    Conversions& operator=(const Conversions&) = delete;

    // As many as the machine has cores, at least one.
    static unsigned machine_slots();

    // Queues the task; waits while the queue is full. A task that throws
    // ends alone.
    void submit(std::function<void()> task);
    // Returns once every task submitted so far has ended.
    void wait();

    // The disk is full: from now on a task starts only when no other runs.
    void one_at_a_time();

private:
    void work();

    const unsigned _slots;
    std::mutex _mutex;
    std::condition_variable _changed;
    std::deque<std::function<void()>> _queue;
    std::vector<std::thread> _threads;
    unsigned _idle = 0;
    unsigned _running = 0;
    bool _one_at_a_time = false;
    std::size_t _unfinished = 0;
    bool _closing = false;
};

}  // namespace download
