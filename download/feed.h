#pragma once

// How far the part has grown, from the fetch on the job's thread to its
// conversion on a conversion thread.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace download {

class Feed {
public:
    enum class State { growing, complete, failed };
    struct Now {
        State state = State::growing;
        std::uint64_t bytes = 0;
        unsigned restarts = 0;  // how often the part started over
    };

    void grew(std::uint64_t bytes);
    // The part starts over: a conversion fed so far is of no use.
    void restarted();
    void complete(std::uint64_t bytes);
    // The fetch failed and reports the episode itself. Returns once the
    // conversion no longer reads the part, so it may be removed.
    void failed();

    // Until the part holds more than `bytes`, started over since `restarts`, or ended.
    Now wait(std::uint64_t bytes, unsigned restarts);
    // The conversion reads the part (a stream runs) or has let go of it.
    void reading(bool on);

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    Now _now;
    bool _reading = false;
};

}  // namespace download
