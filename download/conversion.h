#pragma once

// Converting an episode from its part: fed to ffmpeg while the part still
// grows (when ffmpeg can read the format as a stream), else from the whole
// file once it is complete; then the converted file is flushed and given its
// final name. Runs on a conversion thread (conversions.h); the fetch on the
// job's thread tells it through a Feed how far the part has grown.

#include "download/fetch.h"
#include "download/media.h"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace download {

// How far the part has grown, from the fetch to its conversion.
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

// What a failed episode leaves for the next job, for the end of its message.
struct Kept {
    std::uint64_t bytes = 0;
    std::uint64_t total = 0;  // 0: unknown
    bool converted = false;   // `.out` only lacks its name
    // The complete part's conversion failed in a way the same format and
    // bitrate would fail again: nothing is promised for the next download.
    bool repeats = false;
};
// "Was bisher ankam (90 %), bleibt erhalten; …", or empty when nothing is kept.
std::string kept_note(const Kept& kept);
// The failure's text with the note behind it.
std::string with_kept_note(std::string what, const Kept& kept);

// One episode from its part on: everything the conversion needs, shared by
// the fetch and the conversion's task.
struct Work {
    Work(Request r, Part p) : request(std::move(r)), part(std::move(p)) {}

    Request request;             // without its progress callback
    std::filesystem::path output;  // the final file, as chosen
    std::filesystem::path first;   // the name before any number ("… (2)")
    platform::NameCase names_case = platform::NameCase::exact;
    // The size of the file under `output` the job found to be no episode (an
    // empty one); only such a file is replaced, and only while it still is.
    std::optional<std::uintmax_t> replaces;
    std::filesystem::path program;
    ffmpeg::Target target;
    std::string key;             // target_key(target)
    Part part;
    Feed feed;
    bool only_rename = false;    // `.out` is complete; it only lacks its name
    Done done;
};

// The conversion's task: waits for the part as the feed tells, converts it
// and reports through work.done, unless the fetch failed (it reports then).
void convert(Work& work);

}  // namespace download
