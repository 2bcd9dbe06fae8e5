/*
 * Tasks pass from submit() through a bounded queue to the work() loops, which run them outside the
 * lock. One mutex guards the queue, counters and flags, and one condition variable serves every
 * kind of waiter, hence notify_all. _unfinished covers queued and running tasks alike, which
 * wait() and the destructor rely on.
 */
#include "download/conversions.h"

#include <algorithm>

namespace download {

Conversions::Conversions(unsigned slots) : _slots(std::max(1u, slots)) {}

Conversions::~Conversions() {
    {
        std::unique_lock lock(_mutex);
        // Draining before _closing is set lets work() take an empty queue as its sign to end.
        _changed.wait(lock, [&] { return _unfinished == 0; });
        _closing = true;
    }
    _changed.notify_all();
    for (std::thread& t : _threads) t.join();
}

unsigned Conversions::machine_slots() { return std::max(1u, std::thread::hardware_concurrency()); }

void Conversions::submit(std::function<void()> task) {
    std::unique_lock lock(_mutex);
    _changed.wait(lock, [&] { return _queue.size() < _slots; });
    _queue.push_back(std::move(task));
    // With one idle thread and two tasks queued, 2 > 1 starts another thread while slots remain.
    ++_unfinished;
    // Threads start as they are needed: a job of one episode starts one.
    if (_queue.size() > _idle && _threads.size() < _slots) _threads.emplace_back([this] { work(); });
    lock.unlock();
    _changed.notify_all();
}

void Conversions::wait() {
    std::unique_lock lock(_mutex);
    _changed.wait(lock, [&] { return _unfinished == 0; });
}

void Conversions::one_at_a_time() {
    {
        std::lock_guard lock(_mutex);
        _one_at_a_time = true;
    }
    _changed.notify_all();
}

void Conversions::work() {
    std::unique_lock lock(_mutex);
    for (;;) {
        ++_idle;
        _changed.wait(lock, [&] { return _closing || (!_queue.empty() && (!_one_at_a_time || _running == 0)); });
        --_idle;
        if (_queue.empty()) return;  // closing
        std::function<void()> task = std::move(_queue.front());
        _queue.pop_front();
        ++_running;
        lock.unlock();
        _changed.notify_all();  // room in the queue
        try {
            task();
        } catch (...) {
            // The task reports its own failures; nothing may end the others.
        }
        // Frees what the task captured before _unfinished drops, so wait() returns only after
        // that.
        task = nullptr;
        lock.lock();
        --_running;
        --_unfinished;
        _changed.notify_all();
    }
}

}  // namespace download
