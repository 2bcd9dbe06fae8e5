#include "download/fetch.h"

#include "catalogue/gql.h"
#include "download/feed.h"
#include "ffmpeg/probe.h"
#include "messages/file_text.h"
#include "messages/transfer_text.h"
#include "platform/file_errors.h"
#include "resume/retry.h"
#include "text/ascii.h"
#include "text/duration.h"
#include "text/path.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <thread>

namespace download {

namespace {

namespace https = platform::https;
using text::path_to_utf8;

constexpr auto kReportInterval = std::chrono::milliseconds(250);
constexpr auto kSpeedWindow = std::chrono::seconds(2);
// Between pauses the part is flushed (and the record told) this often, so a
// power cut costs at most the bytes of so long. Not by bytes: a fast line
// would then wait for the disk again and again.
constexpr auto kFlushEvery = std::chrono::seconds(10);

std::string user_agent() {
    for (const auto& [name, value] : catalogue::HEADERS)
        if (name == "User-Agent") return std::string(value);
    return {};
}

// Waits before the next attempt, telling the status line each second.
void pause(const Request& request, Reporter& reporter, const Part& part, std::chrono::milliseconds wait,
           long http_status, Reach reach) {
    while (wait.count() > 0) {
        reporter.waiting(part.have, part.total, wait, http_status, reach);
        const auto step = std::min<std::chrono::milliseconds>(wait, std::chrono::seconds(1));
        if (request.sleep) request.sleep(step);
        else std::this_thread::sleep_for(step);
        wait -= step;
    }
    reporter.after_wait(part.have, part.total);
}

// A reply without a length ends where the connection ends, and so does one
// that was cut: only the audio's length tells them apart. Empty when the part
// holds the whole episode, or nothing tells it does not.
std::string cut_short(const Request& request, const Part& part) {
    if (!(request.duration_seconds > 0) || request.ffmpeg.empty()) return {};
    const std::optional<double> seconds = ffmpeg::measured_duration(request.ffmpeg, part.names.part);
    // What ffmpeg cannot read at all, its conversion says so.
    if (!seconds || whole_length(*seconds, request.duration_seconds)) return {};
    // As the list's Länge column shows it, the measured length rounded.
    const std::string got = text::fmt_duration(std::round(*seconds));
    return "Übertragung unvollständig: " + (got.empty() ? "0:00" : got) + " von " +
           text::fmt_duration(request.duration_seconds) +
           " angekommen, ohne Längenangabe des Servers";
}

}  // namespace

bool whole_length(double seconds, double duration_seconds) {
    return !(duration_seconds > 0) || seconds >= duration_seconds - kShortBySeconds;
}

bool web_page_type(std::string_view content_type) {
    content_type = content_type.substr(0, content_type.find(';'));
    while (!content_type.empty() && (content_type.back() == ' ' || content_type.back() == '\t'))
        content_type.remove_suffix(1);
    const std::string type = text::ascii_lower(content_type);
    return type == "text/html" || type == "application/xhtml+xml";
}

bool looks_like_web_page(std::string_view head) {
    if (head.starts_with("\xEF\xBB\xBF")) head.remove_prefix(3);
    while (!head.empty() && (head.front() == ' ' || head.front() == '\t' || head.front() == '\r' || head.front() == '\n'))
        head.remove_prefix(1);
    const std::string lower = text::ascii_lower(head.substr(0, 16));
    for (const std::string_view tag : {"<!doctype html", "<html", "<head", "<body", "<title", "<meta", "<script", "<!--"}) {
        if (!lower.starts_with(tag)) continue;
        if (tag == "<!--" || lower.size() == tag.size()) return true;
        const char next = lower[tag.size()];
        if (next == ' ' || next == '>' || next == '\t' || next == '\r' || next == '\n') return true;
    }
    return false;
}

std::uint64_t endless_bound(double duration_seconds) {
    if (!(duration_seconds > 0)) return kEndlessWithoutDuration;
    // 320 kbit/s are 40,000 bytes a second; a few MiB at least for short clips.
    const double bound = 3.0 * std::min(duration_seconds, 1e6) * 40000.0;
    return std::max<std::uint64_t>(static_cast<std::uint64_t>(bound), 8u << 20);
}

Reporter::Reporter(ProgressCallback callback, std::chrono::milliseconds quiet_after)
    : _callback(std::move(callback)), _quiet_after(quiet_after) {
    restart(0);
}

void Reporter::update(std::uint64_t received, std::optional<std::uint64_t> total) {
    if (!_callback) return;
    const auto now = Clock::now();
    _last_byte = now;
    _after_wait = false;
    // Bytes again after the line said none came: at once, not a report later.
    const bool was_quiet = _quiet_said >= 0;
    _quiet_said = -1;
    _samples.emplace_back(now, received);
    while (_samples.size() > 2 && now - _samples[1].first >= kSpeedWindow) _samples.pop_front();
    const bool complete = total && received >= *total;
    if (_reported && now - _last_report < kReportInterval && !(complete && !_reported_complete) && !was_quiet) return;
    _reported = true;
    _last_report = now;
    _reported_complete = complete;

    double speed = 0;
    const auto& [first_time, first_bytes] = _samples.front();
    const double span = std::chrono::duration<double>(now - first_time).count();
    if (span > 0.001 && received >= first_bytes) speed = static_cast<double>(received - first_bytes) / span;
    _callback(Progress{Stage::downloading, received, total, speed});
}

void Reporter::restart(std::uint64_t from) {
    _samples.clear();
    _samples.emplace_back(Clock::now(), from);
}

void Reporter::tick(std::uint64_t received, std::optional<std::uint64_t> total) {
    if (!_callback) return;
    const auto now = Clock::now();
    const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(now - _last_byte);
    if (!_after_wait && quiet < _quiet_after) return;
    const long long seconds = std::chrono::floor<std::chrono::seconds>(quiet).count();
    if (seconds == _quiet_said) return;
    _quiet_said = seconds;
    _reported = true;
    _last_report = now;
    Progress p{Stage::downloading, received, total, 0};
    p.quiet = std::max(quiet, std::chrono::milliseconds(1));
    _callback(p);
}

void Reporter::after_wait(std::uint64_t from, std::optional<std::uint64_t> total) {
    // Samples from before the wait would make the first speed after it a crawl.
    restart(from);
    _after_wait = true;
    _quiet_said = -1;
    tick(from, total);
}

void Reporter::finished(std::uint64_t received, std::optional<std::uint64_t> total) {
    if (_callback) _callback(Progress{Stage::finished, received, total, 0});
}

void Reporter::waiting(std::uint64_t received, std::optional<std::uint64_t> total, std::chrono::milliseconds left,
                       long http_status, Reach reach) {
    if (_callback) _callback(Progress{Stage::waiting, received, total, 0, left, http_status, reach});
}

void fetch_rest(const Request& request, Part& part, Reporter& reporter, Feed& feed) {
    auto start_over = [&] {
        // The bytes so far are of no use; neither is a stream fed with them.
        feed.restarted();
        if (const std::error_code ec = part.start_over())
            throw Error("Kann die Zwischendatei nicht neu anlegen: " + messages::file_error_text(ec));
        reporter.restart(0);
    };
    auto held = [&] { return part.info ? &*part.info : nullptr; };
    // A record that cannot tell whether the server still has the same
    // resource cannot be continued: not from an earlier job, nor after a
    // cut in this one (the resource may have changed in between).
    if (resume::ask(part.have, held()).start_over) start_over();

    const std::uint64_t endless = endless_bound(request.duration_seconds);
    // New bytes are those beyond the furthest this job reached.
    resume::Attempts attempts(resume::kAttemptsWithoutProgress, part.have);
    auto flushed_at = std::chrono::steady_clock::now();
    for (;;) {
        const resume::Ask ask = resume::ask(part.have, held());
        if (ask.start_over) start_over();
        https::Request fetch;
        fetch.url = request.url;
        fetch.ca_file = request.ca_file;
        fetch.follow_redirects = true;
        fetch.timeout = request.stall_timeout;
        // Bytes that a server compressed on the way are not the episode's;
        // some servers refuse a request without an agent.
        fetch.headers = {{"Accept-Encoding", "identity"}, {"User-Agent", user_agent()}};
        fetch.start_offset = ask.from;
        fetch.range_headers = ask.headers;
        fetch.tick = [&] { reporter.tick(part.have, part.total); };
        bool again = false;      // of no use: the next attempt asks for the whole at once
        std::uint64_t skip = 0;  // bytes of a whole reply that the part already holds
        bool unbounded = false;  // the reply announced no length
        fetch.reply_start = [&](const https::ReplyStart& reply) {
            // Nothing of it reaches the part, which keeps what it holds.
            if (web_page_type(reply.content_type)) throw Error(kWebPageInstead);
            if (!reply.content_encoding.empty() && text::ascii_lower(reply.content_encoding) != "identity")
                throw Error("Der Server hat die Datei verpackt geschickt (Content-Encoding: " +
                            reply.content_encoding + "), nicht die Audiodatei selbst");
            const resume::Course course =
                resume::follow(resume::judge(reply, part.have, held(), part.total), part.have, part.total);
            if (course.then == resume::Course::Then::ask_again) again = true;
            if (course.then != resume::Course::Then::take) return false;
            if (course.discard) start_over();
            skip = course.skip;
            part.total = course.total;
            if (course.fresh) {
                part.info = PartInfo::of(request.url, reply);
                if (part.info) {
                    part.info->file = path_to_utf8(request.output.filename());
                    part.info->flushed = 0;
                    part.info->boot = part.boot;
                    if (!part.info->save(part.names.info)) part.info.reset();
                }
            } else if (part.info && part.info->length == 0 && part.total) {
                part.info->length = *part.total;  // first told by this continuation
            }
            unbounded = !part.total;
            return true;
        };
        fetch.body_sink = [&](std::string_view chunk) {
            if (skip > 0) {
                chunk = resume::past_held(chunk, skip);
                if (chunk.empty()) return true;
            }
            if (const std::error_code ec = part.file.append(chunk)) {
                // On a full disk the room is better left to the next episode.
                part.worthless = true;
                part.disk_full = platform::file_fault(ec) == platform::FileFault::no_space;
                throw Error("Kann die Zwischendatei nicht schreiben: " + messages::file_error_text(ec));
            }
            part.have += chunk.size();
            if (unbounded && part.have > endless) {
                part.worthless = true;
                throw Error("Die Adresse sendet ohne Ende (ein Live-Stream), keine Folge mit einem Ende; "
                            "das Empfangene wurde verworfen");
            }
            if (const auto now = std::chrono::steady_clock::now(); now - flushed_at >= kFlushEvery) {
                part.flush_record();
                flushed_at = now;
            }
            feed.grew(part.have);
            reporter.update(part.have, part.total);
            return true;
        };

        std::string failure;
        long busy_status = 0;
        Reach reach = Reach::broke_off;
        std::optional<std::chrono::seconds> server_wait;
        try {
            https::perform(fetch);
            // A reply that ended before the size it announced.
            if (part.total && part.have < *part.total) throw https::Error("Übertragung unvollständig");
            if (!part.total) {
                if (const std::string cut = cut_short(request, part); !cut.empty()) throw https::Error(cut);
                part.total = part.have;
            }
            if (part.info && part.info->length == 0) part.info->length = part.have;
            return;
        } catch (const https::HttpStatusError& e) {
            if (e.status() == 416) {
                const resume::Verdict verdict =
                    resume::judge(e.reply(), part.have, held(), part.total);
                if (verdict.meaning == resume::Meaning::complete) {
                    part.total = part.have;
                    if (part.info && part.info->length == 0) part.info->length = part.have;
                    return;
                }
                if (verdict.meaning == resume::Meaning::ask_again) {
                    start_over();
                    continue;
                }
            }
            const std::string text = resume::status_text(e.status(), e.reason());
            switch (resume::status_kind(e.status())) {
                case resume::StatusKind::gone: part.worthless = true; throw Error(text);
                case resume::StatusKind::refused: throw Error(text);
                case resume::StatusKind::busy: break;
            }
            failure = text;
            busy_status = e.status();
            server_wait = resume::retry_after_wait(e.reply().retry_after, e.reply().date, std::chrono::system_clock::now());
        } catch (const https::Aborted&) {
            if (!again) throw;
            start_over();
            continue;
        } catch (const https::LastingError& e) {
            // An untrusted certificate, a proxy that refuses, an address not
            // fetched: no wait mends it.
            throw Error(messages::transfer_text(e));
        } catch (const https::Unreachable& e) {
            failure = messages::transfer_text(e);
            reach = e.proxy() ? Reach::proxy_unreachable : Reach::server_unreachable;
        } catch (const https::Error& e) {
            failure = messages::transfer_text(e);
        }
        if (!attempts.another(part.have)) {
            if (busy_status != 0 || reach != Reach::broke_off) throw Error(failure);
            throw Error("Die Verbindung zum Server brach immer wieder ab (" + failure + ")");
        }
        // What arrived so far is on the disk before the wait.
        part.flush_record();
        flushed_at = std::chrono::steady_clock::now();
        pause(request, reporter, part, attempts.wait(server_wait), busy_status, reach);
    }
}

}  // namespace download
