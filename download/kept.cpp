/*
 * Turns what is left of a failed download into one German sentence, the first matching case
 * winning, and appends it to the failure's text.
 */
#include "download/kept.h"

namespace download {

std::string kept_note(const Kept& kept) {
    if (kept.converted) return "Die umgewandelte Datei liegt bereit; der nächste Download gibt ihr nur noch ihren Namen.";
    if (kept.bytes == 0) return {};
    // Must precede the next test, which also matches here and would promise a conversion that
    // fails again.
    if (kept.total > 0 && kept.bytes >= kept.total && kept.repeats)
        return "Die Folge ist vollständig geladen und bleibt erhalten; in einem anderen Format oder mit einer "
               "anderen Bitrate kann der nächste Download sie umwandeln, ohne sie noch einmal zu laden.";
    if (kept.total > 0 && kept.bytes >= kept.total)
        return "Die Folge ist vollständig geladen; der nächste Download wandelt sie um, ohne sie noch einmal zu laden.";
    std::string share;
    // Rounds down: 999 of 1000 bytes gives 99 %; complete parts have already returned, so 100 %
    // never shows.
    if (kept.total > 0) share = " (" + std::to_string(kept.bytes * 100 / kept.total) + " %)";
    return "Was bisher ankam" + share + ", bleibt erhalten; der nächste Download macht dort weiter.";
}

std::string with_kept_note(std::string what, const Kept& kept) {
    const std::string note = kept_note(kept);
    if (note.empty()) return what;
    if (!what.ends_with('.')) what += '.';
    return what + " " + note;
}

}  // namespace download
