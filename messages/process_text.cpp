/*
 * Picks the German sentence by the kind of failure and adds the program, the failed call or the
 * system's text where that kind uses them.
 */
#include "messages/process_text.h"

namespace messages {

std::string process_text(const platform::subprocess::Error& error) {
    using Kind = platform::subprocess::Failure::Kind;
    const auto& f = error.failure();
    // Without a system text the number stands in, so code 2 reads "Fehler 2" and no sentence ends
    // in a bare colon.
    const std::string system = f.system_text.empty() ? "Fehler " + std::to_string(f.code) : f.system_text;
    switch (f.kind) {
        case Kind::no_program: return "Kein Programmname angegeben";
        case Kind::null_in_argument: return "Ein Argument enthält ein Nullzeichen";
        case Kind::quote_in_program: return "Der Programmname enthält ein Anführungszeichen";
        case Kind::not_utf8: return "Ein Argument ist kein gültiges UTF-8";
        case Kind::needs_interpreter: return f.program + " ist kein Programm, das ohne Befehlsinterpreter läuft";
        case Kind::not_started: return f.program + " konnte nicht gestartet werden: " + system;
        case Kind::system_call: return f.call.empty() ? system : f.call + ": " + system;
    }
    // Reached only for a kind the switch does not list.
    return error.what();
}

}  // namespace messages
