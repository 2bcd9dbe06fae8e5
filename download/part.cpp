#include "download/part.h"

#include "platform/files.h"
#include "platform/locked_file.h"
#include "platform/sha256.h"
#include "text/case_fold.h"
#include "text/path.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>

namespace download {

namespace fs = std::filesystem;
namespace https = platform::https;
using text::path_to_utf8;

namespace {

// A part nobody continued for so long is given up.
constexpr auto kPartLifetime = std::chrono::hours(24 * 30);

constexpr std::string_view kExtensions[] = {"part", "info", "out", "info.new", "lock"};

}  // namespace

PartNames::PartNames(const fs::path& folder, const std::string& stem_)
    : part(folder / (stem_ + ".part")), info(folder / (stem_ + ".info")), out(folder / (stem_ + ".out")), stem(stem_) {}

PartNames PartNames::of(const fs::path& output, platform::NameCase names) {
    // Parts in a folder that heeds letter case keep the names earlier versions gave them.
    std::string stem = path_to_utf8(output.stem());
    if (names == platform::NameCase::folded) stem = text::fold_case(stem);
    const std::string digest = platform::to_hex(platform::sha256(stem));
    return PartNames(output.parent_path(), std::string(kPartPrefix) + digest.substr(0, 16));
}

std::optional<PartInfo> PartInfo::of(const std::string& url, const https::ReplyStart& reply) {
    const std::optional<resume::Validators> validators = resume::Validators::of(reply);
    if (!validators) return std::nullopt;
    PartInfo info;
    static_cast<resume::Validators&>(info) = *validators;
    info.url = url;
    return info;
}

// One "key value" line each; a value with a line break cannot be kept (the
// file name then stays out: only the clean-up misses it).
bool PartInfo::save(const fs::path& path) const {
    auto clean = [](const std::string& value) { return value.find_first_of("\r\n") == std::string::npos; };
    if (!clean(url) || !clean(etag) || !clean(last_modified) || !clean(converted) || !clean(boot)) return false;
    std::string text = "sendefang-part 1\nurl " + url + "\nlength " + std::to_string(length) + "\netag " + etag +
                       "\nlast-modified " + last_modified + "\n";
    if (!file.empty() && clean(file)) text += "file " + file + "\n";
    if (!converted.empty()) text += "converted " + converted + "\n";
    if (flushed) text += "flushed " + std::to_string(*flushed) + "\n";
    if (!boot.empty()) text += "boot " + boot + "\n";

    return !platform::write_file_atomically(path, text, true);
}

std::optional<PartInfo> PartInfo::load(const fs::path& path) {
    platform::File f = platform::open_file(path, platform::FileMode::read);
    if (!f) return std::nullopt;
    std::string text(16384, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), f.get()));
    std::vector<std::string_view> lines;
    for (std::string_view rest = text; !rest.empty();) {
        const size_t end = rest.find('\n');
        if (end == std::string_view::npos) return std::nullopt;  // cut short
        lines.push_back(rest.substr(0, end));
        rest.remove_prefix(end + 1);
    }
    if (lines.size() < 5 || lines[0] != "sendefang-part 1") return std::nullopt;
    auto value = [&](size_t i, std::string_view key) -> std::optional<std::string> {
        if (!lines[i].starts_with(key) || lines[i].size() < key.size() + 1 || lines[i][key.size()] != ' ')
            return std::nullopt;
        return std::string(lines[i].substr(key.size() + 1));
    };
    auto number = [](const std::optional<std::string>& digits) -> std::optional<std::uint64_t> {
        if (!digits || digits->empty() || digits->size() > 18 ||
            digits->find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        return std::stoull(*digits);
    };
    const auto url = value(1, "url"), etag = value(3, "etag"), modified = value(4, "last-modified");
    const auto length = number(value(2, "length"));
    if (!url || !length || !etag || !modified) return std::nullopt;
    PartInfo info;
    info.url = *url;
    info.length = *length;
    info.etag = *etag;
    info.last_modified = *modified;
    for (size_t i = 5; i < lines.size(); ++i) {
        if (const auto name = value(i, "file")) info.file = *name;
        else if (const auto key = value(i, "converted")) info.converted = *key;
        else if (const auto flushed = value(i, "flushed")) {
            info.flushed = number(flushed);
            if (!info.flushed) return std::nullopt;
        } else if (const auto boot = value(i, "boot")) info.boot = *boot;
        else return std::nullopt;
    }
    return info;
}

namespace {

// How much of the part an earlier job left can be trusted: all of it when
// the system ran on since (a killed job loses nothing it wrote), else only
// what the record says was flushed (a power cut can leave zeros at the end).
std::uint64_t trusted_bytes(const PartInfo& record, std::uint64_t size, const std::string& boot) {
    if (!record.flushed || platform::same_boot(record.boot, boot)) return size;
    return std::min(size, *record.flushed);
}

// The part (when it is open), its record and `.out`.
void remove_files(const PartNames& names, platform::LockedFile* part) {
    if (part) part->remove();
    platform::remove_quietly(names.info);
    platform::remove_quietly(names.out);
}

}  // namespace

Part::Part(PartNames names_, platform::LockedFile file_)
    : names(std::move(names_)), file(std::move(file_)), boot(platform::boot_id()) {}

void Part::take_up(const std::optional<PartInfo>& record, const std::string& url) {
    if (record && record->url == url) {
        info = record;
        const std::uint64_t size = file.size();
        const std::uint64_t trusted = trusted_bytes(*info, size, boot);
        if (trusted == 0 || (info->length != 0 && trusted > info->length)) {
            info.reset();
        } else {
            have = trusted;
            if (size > trusted && file.truncate(trusted)) info.reset();
        }
    }
    if (!info) {
        have = 0;
        start_over();
        platform::remove_quietly(names.out);
    }
    if (info && info->length != 0) total = info->length;
}

void Part::flush_record() {
    if (!info) return;
    // The bytes first: the record must never claim more than the disk holds.
    if (file.flush()) return;
    info->flushed = have;
    info->boot = boot;
    info->save(names.info);
}

std::error_code Part::start_over() {
    platform::remove_quietly(names.info);
    if (const std::error_code ec = file.truncate(0)) return ec;
    have = 0;
    info.reset();
    total.reset();
    return {};
}

void Part::discard() {
    remove_files(names, &file);
}

Kept Part::keep_for_next_job(bool keep_out, bool repeats) {
    if (worthless || !info || have == 0) {
        discard();
        return {};
    }
    if (!keep_out) platform::remove_quietly(names.out);
    // What arrived since the record last said so is on the disk first.
    if (info->flushed != have) flush_record();
    return {have, info->length, keep_out, repeats};
}

std::string target_key(const ffmpeg::Target& target) {
    const std::string all = target.format + '\n' + target.bitrate_kbps + '\n' + target.tags.title + '\n' +
                            target.tags.album + '\n' + target.tags.artist + '\n' + target.tags.date + '\n' +
                            target.tags.url;
    return platform::to_hex(platform::sha256(all)).substr(0, 16);
}

std::optional<std::string> own_stem(const std::string& name) {
    const size_t stem_size = kPartPrefix.size() + 16;
    if (name.size() <= stem_size + 1 || !name.starts_with(kPartPrefix) || name[stem_size] != '.') return std::nullopt;
    const std::string_view digits = std::string_view(name).substr(kPartPrefix.size(), 16);
    if (digits.find_first_not_of("0123456789abcdef") != std::string_view::npos) return std::nullopt;
    const std::string_view extension = std::string_view(name).substr(stem_size + 1);
    if (std::find(std::begin(kExtensions), std::end(kExtensions), extension) == std::end(kExtensions))
        return std::nullopt;
    return name.substr(0, stem_size);
}

bool non_empty_file(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return !ec && size > 0 && fs::is_regular_file(path, ec);
}

void remove_leftovers(const fs::path& folder, const std::set<std::string>& keep, const platform::LockOptions& locks) {
    std::set<std::string> stems;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (const auto stem = own_stem(path_to_utf8(it->path().filename())); stem && !keep.contains(*stem))
            stems.insert(*stem);
    }
    const auto now = fs::file_time_type::clock::now();
    for (const std::string& stem : stems) {
        const PartNames names(folder, stem);
        fs::path fresh = names.info;
        fresh += ".new";
        // Another window works on it: its part is locked for as long as it does.
        bool held = false;
        std::error_code open_error;
        std::optional<platform::LockedFile> part =
            platform::LockedFile::open(names.part, platform::LockedFile::Open::existing, held, open_error, locks);
        if (held) continue;
        // A part that cannot be opened or locked may well be kept for a later job.
        if (!part && open_error != std::errc::no_such_file_or_directory) continue;
        // No part: a live lock file is a window that is about to make one.
        if (!part && !platform::clear_stale_lock(platform::lock_file_of(names.part), locks)) continue;
        const std::optional<PartInfo> info = PartInfo::load(names.info);
        std::error_code time_ec;
        auto touched = fs::file_time_type::min();
        for (const fs::path* p : {&names.part, &names.info}) {
            const auto t = fs::last_write_time(*p, time_ec);
            if (!time_ec) touched = std::max(touched, t);
        }
        const bool finished_out = info && !info->converted.empty() && non_empty_file(names.out);
        const bool unwanted = !info ||
                              (!info->file.empty() && non_empty_file(folder / text::path_from_utf8(info->file))) ||
                              now - touched > kPartLifetime;
        platform::remove_quietly(fresh);  // a record cut off before its rename
        if (unwanted || (!part && !finished_out)) {
            remove_files(names, part ? &*part : nullptr);
        } else if (!finished_out) {
            platform::remove_quietly(names.out);  // a conversion cut off
        }
    }
}

}  // namespace download
