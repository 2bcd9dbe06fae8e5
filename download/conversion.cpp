#include "download/conversion.h"

#include "download/fetch.h"
#include "messages/file_text.h"
#include "platform/file_errors.h"
#include "platform/files.h"
#include "text/path.h"

#include <optional>

namespace download {

namespace fs = std::filesystem;
using text::path_to_utf8;

namespace {

// A complete body is recorded as such and flushed as soon as it is complete,
// before ffmpeg ends, so neither a failed conversion nor a closed program nor
// a power cut costs another download. On the conversion's thread, so the
// next download need not wait for the disk.
void record_complete(Work& work) {
    Part& part = work.part;
    if (part.info && part.info->length == part.have && part.info->flushed == part.have) return;
    if (!part.info) {
        part.info.emplace();
        part.info->url = work.request.url;
        part.info->file = path_to_utf8(work.output.filename());
    }
    if (part.info->length == 0) part.info->length = part.have;
    part.flush_record();
}

// A web page served without its type (a portal's), not audio that ffmpeg cannot read.
bool part_is_web_page(const fs::path& file) {
    std::string head(64, '\0');
    platform::File part = platform::open_file(file, platform::FileMode::read);
    head.resize(part ? std::fread(head.data(), 1, head.size(), part.get()) : 0);
    return looks_like_web_page(head);
}

// A stream of the part while it grows, when ffmpeg can read its format so.
// True when the stream made the file; false leaves the whole part for a
// conversion from the file (also after the part started over).
bool stream_while_growing(Work& work, Feed::Now& now) {
    std::unique_ptr<ffmpeg::StreamConversion> stream;
    bool tried = false;
    std::uint64_t seen = 0;
    const unsigned restarts = now.restarts;
    for (;;) {
        if (now.state == Feed::State::failed || now.restarts != restarts) break;
        if (now.state == Feed::State::complete) {
            if (!stream) return false;
            // ffmpeg is handed the rest first, so it does not wait for the disk.
            stream->available(now.bytes);
            record_complete(work);
            const bool made = stream->finish();
            stream.reset();
            work.feed.reading(false);
            return made;
        }
        if (!tried && now.bytes >= 4) {
            tried = true;
            std::string head(4, '\0');
            platform::File part = platform::open_file(work.part.names.part, platform::FileMode::read);
            head.resize(part ? std::fread(head.data(), 1, head.size(), part.get()) : 0);
            part.reset();
            if (ffmpeg::streamable(head)) {
                try {
                    work.feed.reading(true);
                    stream = std::make_unique<ffmpeg::StreamConversion>(work.program, work.part.names.part,
                                                                        work.part.names.out, work.target);
                } catch (const std::exception&) {
                    // The conversion from the complete file reports what went wrong.
                    work.feed.reading(false);
                }
            }
        }
        if (stream) stream->available(now.bytes);
        seen = now.bytes;
        now = work.feed.wait(seen, restarts);
    }
    if (stream) {
        stream->abandon();
        stream.reset();
        work.feed.reading(false);
    }
    return false;
}

// Waits for the part until it is complete, streaming it meanwhile when it
// can; nullopt when the fetch failed. True when the stream made the file.
std::optional<bool> converted_while_growing(Work& work) {
    Feed::Now now = work.feed.wait(0, 0);
    const bool made = stream_while_growing(work, now);
    while (now.state == Feed::State::growing) now = work.feed.wait(now.bytes, now.restarts);
    if (now.state == Feed::State::failed) return std::nullopt;
    return made;
}

std::error_code rename_unless_taken(Work& work, const fs::path& to) {
    const fs::path& converted = work.part.names.out;
    std::error_code ec = platform::rename_new(converted, to);
    if (ec != std::errc::file_exists) return ec;
    // A folder in the way is no episode of another window: the converted file waits for the next job.
    std::error_code status_ec;
    if (fs::is_directory(fs::symlink_status(to, status_ec))) return std::make_error_code(std::errc::is_a_directory);
    if (!work.replaces || to != work.output) return ec;
    // The file the job chose to replace, as long as it is still that one.
    std::error_code size_ec;
    const std::uintmax_t size = fs::file_size(to, size_ec);
    if (size_ec || size != *work.replaces) return ec;
    return platform::rename_file(converted, to);
}

// A name another row of the job has, or one with a part beside it (another
// episode's, kept or in work), is not free.
bool free_name(Work& work, const fs::path& name) {
    if (name == work.output) return false;
    if (work.request.claim && !work.request.claim(name)) return false;
    std::error_code ec;
    if (fs::exists(name, ec) || ec) return false;
    for (const platform::NameCase names : {work.names_case, platform::NameCase::exact})
        if (fs::exists(PartNames::of(name, names).part, ec) || ec) return false;
    return true;
}

// Never over a file the job did not find to be this episode's leftover: when
// another window or program took the name since the episode was begun, the
// episode goes to the next free number.
void give_final_name(Work& work) {
    fs::path tried = work.output;
    std::error_code ec = rename_unless_taken(work, tried);
    for (int n = 1; ec == std::errc::file_exists && n <= kMaxNumbered; ++n) {
        const fs::path name = numbered(work.first, n);
        if (!free_name(work, name)) continue;
        tried = name;
        ec = platform::rename_new(work.part.names.out, name);
    }
    if (ec == std::errc::file_exists)
        throw Error("Kann „" + path_to_utf8(work.output) + "“ nicht anlegen: Im Ordner liegen schon " +
                    std::to_string(kMaxNumbered) + " Folgen dieses Namens");
    if (ec) throw Error("Kann „" + path_to_utf8(tried) + "“ nicht anlegen: " + messages::file_error_text(ec));
    work.output = tried;
}

}  // namespace

void convert(Work& work) {
    Part& part = work.part;
    bool made = false;
    if (!work.only_rename) {
        const std::optional<bool> streamed = converted_while_growing(work);
        if (!streamed) return;  // the fetch failed and said so
        made = *streamed;
    }
    bool keep_out = work.only_rename;
    bool repeats = false;
    Result result;
    if (!work.only_rename) record_complete(work);
    try {
        if (!work.only_rename) {
            if (!made) {
                try {
                    ffmpeg::convert_file(work.program, part.names.part, part.names.out, work.target);
                } catch (const ffmpeg::ConversionError& e) {
                    // Unreadable bytes would fail again, so the next job fetches them
                    // anew; settings the encoder refuses would fail again on any bytes.
                    part.worthless = e.fault() == ffmpeg::Fault::input;
                    repeats = e.fault() == ffmpeg::Fault::settings;
                    result.disk_full = e.fault() == ffmpeg::Fault::no_space;
                    if (part.worthless && part_is_web_page(part.names.part)) throw Error(kWebPageInstead);
                    throw Error(e.what());
                }
            }
            if (const std::error_code flush = platform::flush_to_disk(part.names.out)) {
                result.disk_full = platform::file_fault(flush) == platform::FileFault::no_space;
                throw Error("Kann „" + path_to_utf8(work.output) + "“ nicht auf das Laufwerk schreiben: " +
                            messages::file_error_text(flush));
            }
            if (part.info) {
                part.info->converted = work.key;
                keep_out = part.info->save(part.names.info);
            }
        }
        give_final_name(work);
        part.discard();  // `.out` has its name now
        result.outcome = Outcome::converted;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        result.error = with_kept_note(e.what(), part.keep_for_next_job(keep_out, repeats));
    }
    if (work.done) work.done(result);
}

}  // namespace download
