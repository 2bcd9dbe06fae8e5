#include "download/conversion.h"

#include "platform/file_errors.h"
#include "platform/files.h"
#include "text/path.h"

#include <optional>

namespace download {

namespace fs = std::filesystem;
using text::path_to_utf8;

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

std::string kept_note(const Kept& kept) {
    if (kept.converted) return "Die umgewandelte Datei liegt bereit; der nächste Download gibt ihr nur noch ihren Namen.";
    if (kept.bytes == 0) return {};
    if (kept.total > 0 && kept.bytes >= kept.total && kept.repeats)
        return "Die Folge ist vollständig geladen und bleibt erhalten; in einem anderen Format oder mit einer "
               "anderen Bitrate kann der nächste Download sie umwandeln, ohne sie noch einmal zu laden.";
    if (kept.total > 0 && kept.bytes >= kept.total)
        return "Die Folge ist vollständig geladen; der nächste Download wandelt sie um, ohne sie noch einmal zu laden.";
    std::string share;
    if (kept.total > 0) share = " (" + std::to_string(kept.bytes * 100 / kept.total) + " %)";
    return "Was bisher ankam" + share + ", bleibt erhalten; der nächste Download macht dort weiter.";
}

std::string with_kept_note(std::string what, const Kept& kept) {
    const std::string note = kept_note(kept);
    if (note.empty()) return what;
    if (!what.ends_with('.')) what += '.';
    return what + " " + note;
}

namespace {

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
            stream->available(now.bytes);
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

void give_final_name(const fs::path& converted, const fs::path& output) {
    if (const std::error_code ec = platform::rename_file(converted, output))
        throw Error("Kann „" + path_to_utf8(output) + "“ nicht anlegen: " + platform::file_error_text(ec));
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
    if (!work.only_rename) {
        // A complete body is recorded as such and flushed, so neither a
        // failed conversion nor a closed program costs another download.
        if (!part.info) {
            part.info = PartInfo{work.request.url, part.have, {}, {}, path_to_utf8(work.output.filename()), {}, {}, {}};
        }
        if (part.info->length == 0) part.info->length = part.have;
        part.flush_record();
    }
    try {
        if (!work.only_rename) {
            if (!made) {
                try {
                    ffmpeg::convert_file(work.program, part.names.part, part.names.out, work.target);
                } catch (const ffmpeg::ConversionError& e) {
                    // The same bytes would fail again: the next job fetches them anew.
                    part.discard = e.fault() == ffmpeg::Fault::input;
                    repeats = e.fault() == ffmpeg::Fault::settings;
                    result.disk_full = e.fault() == ffmpeg::Fault::no_space;
                    throw Error(e.what());
                }
            }
            if (const std::error_code flush = platform::flush_to_disk(part.names.out)) {
                result.disk_full = platform::file_fault(flush) == platform::FileFault::no_space;
                throw Error("Kann „" + path_to_utf8(work.output) + "“ nicht auf das Laufwerk schreiben: " +
                            platform::file_error_text(flush));
            }
            if (part.info) {
                part.info->converted = work.key;
                keep_out = part.info->save(part.names.info);
            }
        }
        give_final_name(part.names.out, work.output);
        part.file.remove();
        platform::remove_quietly(part.names.info);
        result.outcome = Outcome::converted;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        Kept kept;
        if (!keep_out || part.discard) platform::remove_quietly(part.names.out);
        if (part.discard || !part.info || part.have == 0) {
            part.file.remove();
            platform::remove_quietly(part.names.info);
        } else {
            kept = {part.have, part.info->length, keep_out, repeats};
        }
        result.error = with_kept_note(e.what(), kept);
    }
    if (work.done) work.done(result);
}

}  // namespace download
