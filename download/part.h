#pragma once

// The part of a download and its record: the bytes so far in a hidden file
// beside the final one, what the server said of them, and what a job leaves
// behind for the next. Names derive from the episode's name without its
// extension, so a complete part serves every format.

#include "download/kept.h"
#include "ffmpeg/convert.h"
#include "platform/files.h"
#include "platform/https_client.h"
#include "platform/locked_file.h"
#include "resume/resume.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace download {

inline constexpr std::string_view kPartPrefix = ".sendefang-";

// They are short and plain, so they fit wherever the final name fits.
struct PartNames {
    std::filesystem::path part;  // the bytes so far
    std::filesystem::path info;  // the record (PartInfo)
    std::filesystem::path out;   // the conversion's output before it gets the final name
    std::string stem;            // ".sendefang-" and 16 hexadecimal digits

    PartNames(const std::filesystem::path& folder, const std::string& stem);
    // The names of the episode saved as `output` (its extension does not
    // count), in a folder that compares names as `names` says: where it
    // ignores letter case, names it takes for one file have one part.
    static PartNames of(const std::filesystem::path& output, platform::NameCase names);
};

// What a part's bytes are of: the address, the resource's validators (how
// it goes on is resume.h's), and what the folder needs to know of it.
struct PartInfo : resume::Validators {
    std::string url;
    std::string file;       // the final file's name, so a left-over part can be told from a wanted one
    std::string converted;  // the target (target_key) that `.out` holds complete; empty: none
    // What is surely on the disk (flushed before this record said so), and
    // the boot it was written in: after a power cut only that counts.
    std::optional<std::uint64_t> flushed;
    std::string boot;

    // The record of a reply that starts the resource from its first byte.
    static std::optional<PartInfo> of(const std::string& url, const platform::https::ReplyStart& reply);

    // Written whole under a temporary name and renamed over the old one, so
    // a crash leaves one or the other. False when it could not be written.
    bool save(const std::filesystem::path& path) const;
    static std::optional<PartInfo> load(const std::filesystem::path& path);
};

// The part as one episode holds it while it works on it: the bytes, and the
// files that belong to them (the part, its record, the conversion's `.out`),
// with what can happen to them.
class Part {
public:
    PartNames names;
    platform::LockedFile file;       // locked: no other window writes here
    std::optional<PartInfo> info;    // what the server said of the bytes
    std::uint64_t have = 0;          // bytes in the part
    std::optional<std::uint64_t> total;
    bool worthless = false;  // what is there can never become the file
    std::string boot;        // this boot, for the record
    bool disk_full = false;  // the part could not be written for want of room

    Part(PartNames names, platform::LockedFile file);

    // Takes up what an earlier job left of the episode at `url`, as far as
    // its `record` can be trusted; anything else starts over. An empty part
    // is no part.
    void take_up(const std::optional<PartInfo>& record, const std::string& url);
    // Flushes the bytes and then lets the record say so.
    void flush_record();
    // The bytes so far are of no use: the part is emptied and its record goes.
    std::error_code start_over();
    // Nothing of it is wanted any more: the part, its record and `.out` go.
    void discard();
    // After a failure: the part and its record stay for the next job (and
    // `.out` with them when `keep_out`), unless nothing there is worth it,
    // when all of it goes. Says what stays.
    Kept keep_for_next_job(bool keep_out, bool repeats);
};

// What a conversion makes, as a short text: a finished `.out` of another
// format, bitrate or other tags is not the file asked for.
std::string target_key(const ffmpeg::Target& target);

// ".sendefang-" and 16 lower-case hexadecimal digits with one of our
// extensions (part, info, out, the record's temporary "info.new", and the
// part's lock file "lock").
std::optional<std::string> own_stem(const std::string& name);

bool non_empty_file(const std::filesystem::path& path);

// Removes what no job will take up again from the folder: converted files
// that never got their name, parts nothing is known of, parts whose final
// file exists, parts untouched for 30 days, lock files left by a crash.
// Locked parts (another window works on them), parts that cannot be opened
// or locked, and the stems in `keep` (the job's own) are never touched.
void remove_leftovers(const std::filesystem::path& folder, const std::set<std::string>& keep,
                      const platform::LockOptions& locks = {});

}  // namespace download
