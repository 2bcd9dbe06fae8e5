/*
 * Turns the outcome of a failed transfer attempt into the decision whether, and after how long, to
 * try again. A status is sorted into a kind and worded in German, and a Retry-After value becomes
 * a number of seconds, read against the reply's own date where that parses. That wait and the
 * count of idle attempts meet in attempt_wait, which picks the longer of the two delays. Apart
 * from the counter in Attempts, the functions keep no state and depend on their arguments alone.
 */
#include "resume/retry.h"

#include <algorithm>
#include <array>

namespace resume {

StatusKind status_kind(long status) {
    if (status == 408 || status == 429 || (status >= 500 && status <= 599)) return StatusKind::busy;
    if (status == 404 || status == 410) return StatusKind::gone;
    // Whatever is not listed above ends here, redirects and the remaining 4xx alike.
    return StatusKind::refused;
}

std::string status_text(long status, std::string_view reason) {
    std::string sentence;
    if (status == 404 || status == 410)
        sentence = "Die Datei gibt es auf dem Server nicht mehr";
    else if (status == 401 || status == 403)
        sentence = "Der Server verweigert den Zugriff auf die Datei";
    else if (status == 408)
        sentence = "Der Server hat die Anfrage nicht abgewartet";
    else if (status == 429)
        sentence = "Der Server bekommt gerade zu viele Anfragen";
    else if (status >= 500 && status <= 599)
        sentence = "Der Server ist überlastet oder gestört";
    else if (status >= 300 && status <= 399)
        sentence = "Der Server verweist auf eine Adresse, der nicht gefolgt werden kann";
    else
        sentence = "Der Server hat die Anfrage abgelehnt";
    std::string code = "HTTP " + std::to_string(status);
    // An empty reason leaves no dangling colon: "(HTTP 503)".
    if (!reason.empty()) code += ": " + std::string(reason);
    return sentence + " (" + code + ")";
}

std::optional<long long> http_date_seconds(std::string_view date) {
    // "Sun, 06 Nov 1994 08:49:37 GMT": 29 characters in fixed places.
    static constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The length is tested first, as the fixed indexes and substr calls after it rely on 29
    // characters. The weekday's letters are not compared.
    if (date.size() != 29 || date.substr(3, 2) != ", " || date[7] != ' ' || date[11] != ' ' || date[16] != ' ' ||
        date[19] != ':' || date[22] != ':' || date.substr(25) != " GMT")
        return std::nullopt;
    // Takes digits only, so a sign or a padding blank makes the whole date invalid.
    auto number = [&](size_t at, size_t n) -> std::optional<int> {
        int value = 0;
        for (size_t i = at; i < at + n; ++i) {
            if (date[i] < '0' || date[i] > '9') return std::nullopt;
            value = value * 10 + (date[i] - '0');
        }
        return value;
    };
    const auto day = number(5, 2), year = number(12, 4), hour = number(17, 2), minute = number(20, 2),
               second = number(23, 2);
    const auto month = std::find(months.begin(), months.end(), date.substr(8, 3));
    // Second 60 admits a leap second, which counts as the first second of the next minute.
    if (!day || !year || !hour || !minute || !second || month == months.end() || *day < 1 || *day > 31 ||
        *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    // Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
    const int m = static_cast<int>(month - months.begin()) + 1;
    // The year is counted from March, so that a leap day falls at its end; January and February
    // belong to the year before.
    const int y = *year - (m <= 2);
    const int era = y / 400;
    const int yoe = y - era * 400;
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + *day - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 6 Nov 1994 gives era 4, yoe 394, doy 250 and doe 144155, hence day 9075.
    const long long days = static_cast<long long>(era) * 146097 + doe - 719468;
    return days * 86400 + *hour * 3600 + *minute * 60 + *second;
}

std::optional<std::chrono::seconds> retry_after_wait(std::string_view value, std::string_view date,
                                                     std::chrono::system_clock::time_point now) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (value.empty()) return std::nullopt;
    if (value.find_first_not_of("0123456789") == std::string_view::npos) {
        // More digits than a day has seconds are no less a long wait.
        if (value.size() > 9) return std::chrono::seconds(999999999);
        long long seconds = 0;
        for (char c : value) seconds = seconds * 10 + (c - '0');
        return std::chrono::seconds(seconds);
    }
    const auto then = http_date_seconds(value);
    if (!then) return std::nullopt;
    const auto server_now = http_date_seconds(date);
    // Measuring against the server's own clock keeps a wrong local clock out of the wait: a Date
    // of 08:49:37 and a Retry-After of 08:50:07 give 30 seconds.
    const long long reference =
        server_now ? *server_now
                   : std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    return std::chrono::seconds(std::max(0LL, *then - reference));
}

std::chrono::seconds backoff_wait(int idle) {
    if (idle <= 1) return std::chrono::seconds(1);
    // Idle 2, 3, 4, 5 give 2, 4, 8, 16 seconds; from 6 on, 32 is cut to 30. The inner min bounds
    // the shift however high the count climbs.
    return std::chrono::seconds(std::min(30, 1 << std::min(idle - 1, 5)));
}

std::chrono::milliseconds attempt_wait(std::optional<std::chrono::seconds> server_wait, int idle) {
    const std::chrono::seconds backoff = backoff_wait(idle);
    if (!server_wait) return backoff;
    // With idle 3, a server wait of 0 becomes 4 seconds and one of 300 becomes 120.
    return std::max(backoff, std::min<std::chrono::seconds>(*server_wait, kRetryAfterCap));
}

bool Attempts::another(std::uint64_t have) {
    if (have > _furthest) {
        _furthest = have;
        _idle = 0;
        return true;
    }
    // With a limit of 5, four idle attempts in a row return true and the fifth false. Merely
    // equalling the furthest point counts as idle.
    return ++_idle < _limit;
}

}  // namespace resume
