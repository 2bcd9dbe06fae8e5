/*
 * Keeps only the latest progress of the part under one mutex: the fetch writes it and wait()
 * copies it out, so several grew() calls may reach the conversion as one.
 */
#include "download/feed.h"

namespace download {

void Feed::grew(std::uint64_t bytes) {
    {
        std::lock_guard lock(_mutex);
        _now.bytes = bytes;
    }
    _changed.notify_all();
}

void Feed::restarted() {
    {
        std::lock_guard lock(_mutex);
        _now.bytes = 0;
        // A waiter at 500 bytes would sleep through the drop to 0; the changed count wakes it.
        ++_now.restarts;
    }
    _changed.notify_all();
}

void Feed::complete(std::uint64_t bytes) {
    {
        std::lock_guard lock(_mutex);
        _now.bytes = bytes;
        _now.state = State::complete;
    }
    _changed.notify_all();
}

void Feed::failed() {
    std::unique_lock lock(_mutex);
    _now.state = State::failed;
    _changed.notify_all();
    // While a stream runs, only reading(false) from the conversion ends this wait.
    _changed.wait(lock, [&] { return !_reading; });
}

Feed::Now Feed::wait(std::uint64_t bytes, unsigned restarts) {
    std::unique_lock lock(_mutex);
    _changed.wait(lock, [&] {
        return _now.state != State::growing || _now.bytes > bytes || _now.restarts != restarts;
    });
    return _now;
}

void Feed::reading(bool on) {
    {
        std::lock_guard lock(_mutex);
        _reading = on;
    }
    _changed.notify_all();
}

}  // namespace download
