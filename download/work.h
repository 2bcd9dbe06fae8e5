#pragma once

// One episode from its part on: everything the conversion needs, shared by
// the fetch on the job's thread and the conversion's task.

#include "download/feed.h"
#include "download/media.h"
#include "download/part.h"
#include "ffmpeg/convert.h"
#include "platform/files.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace download {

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

}  // namespace download
