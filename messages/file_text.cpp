/*
 * Builds the German text for a failed file operation in two steps: the error code or output line
 * is first sorted into a platform::FileFault, then fault_sentence supplies the words and the
 * original text follows in parentheses. An error code of no common kind still gets a general
 * sentence, while a foreign line is handed back as it came.
 */
#include "messages/file_text.h"

namespace messages {

namespace {

constexpr std::string_view OTHER_SENTENCE = "Das Dateisystem meldet einen Fehler";

}  // namespace

// The views point at string literals and so stay valid. An empty one leaves the wording to the
// caller.
std::string_view fault_sentence(platform::FileFault fault) {
    using platform::FileFault;
    switch (fault) {
        case FileFault::no_space: return "Auf dem Laufwerk ist kein Platz mehr";
        case FileFault::permission: return "Keine Berechtigung";
        case FileFault::read_only: return "Das Laufwerk ist schreibgeschützt";
        case FileFault::name_too_long: return "Der Pfad ist zu lang";
        case FileFault::quota: return "Das Speicherkontingent auf dem Laufwerk ist erschöpft";
        case FileFault::in_use: return "Die Datei wird gerade von einem anderen Programm benutzt";
        case FileFault::other: break;
    }
    return {};
}

std::string file_error_text(const std::error_code& ec) {
    // A call that failed without saying why (errno left at 0) has no system text worth showing.
    if (!ec) return std::string(OTHER_SENTENCE);
    std::string_view sentence = fault_sentence(platform::file_fault(ec));
    if (sentence.empty()) sentence = OTHER_SENTENCE;
    return std::string(sentence) + " (" + ec.message() + ")";
}

std::string errno_text(int error) {
    // errno values belong to the generic category; the system category would read them as Windows
    // codes there.
    return file_error_text(std::error_code(error, std::generic_category()));
}

std::string explain_error_line(std::string_view line) {
    const platform::FileFault fault = platform::error_line_fault(line);
    if (fault == platform::FileFault::other) return std::string(line);
    return std::string(fault_sentence(fault)) + " (" + std::string(line) + ")";
}

}  // namespace messages
