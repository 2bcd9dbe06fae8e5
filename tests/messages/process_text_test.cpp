/*
 * Checks the two texts of a subprocess failure: the German sentence messages::process_text makes
 * for the user and the short English of what(). The first test builds the failures by hand and
 * compares both texts. The second provokes errors in the platform code and reads them through the
 * same function, which shows that the thrower filled in the facts the sentence needs.
 */
#include "messages/process_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace {

namespace sp = platform::subprocess;
using Kind = sp::Failure::Kind;

// The cast matters where char is signed: the byte 0xC3, which begins "ü" in UTF-8, would be -61
// there and pass as less than 0x80.
bool ascii(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Each kind with its facts gives the user's sentence; what() stays short English.
TEST(ProcessText, EachKindReadsInGermanWithItsFacts) {
    const std::string exe = "C:\\ffmpeg\\ffmpeg.exe";
    // Each row names just the facts its failure has; the rest keep their defaults, as when the
    // system gives a code but no text.
    const struct {
        sp::Failure failure;
        std::string sentence;
        std::string english;  // a part of what()
    } cases[] = {
        {{.kind = Kind::no_program}, "Kein Programmname angegeben", "no program"},
        {{.kind = Kind::null_in_argument}, "Ein Argument enthält ein Nullzeichen", "null character"},
        {{.kind = Kind::quote_in_program}, "Der Programmname enthält ein Anführungszeichen", "quotation mark"},
        {{.kind = Kind::not_utf8}, "Ein Argument ist kein gültiges UTF-8", "not UTF-8"},
        {{.kind = Kind::needs_interpreter, .program = "C:\\a\\run.bat"},
         "C:\\a\\run.bat ist kein Programm, das ohne Befehlsinterpreter läuft", "C:\\a\\run.bat"},
        {{.kind = Kind::not_started, .program = exe, .system_text = "Access is denied.", .code = 5},
         exe + " konnte nicht gestartet werden: Access is denied.", "cannot start " + exe + ": Access is denied."},
        // The system had no words for its code.
        {{.kind = Kind::not_started, .program = exe, .code = 1234},
         exe + " konnte nicht gestartet werden: Fehler 1234", "error 1234"},
        {{.kind = Kind::system_call, .call = "pipe", .system_text = "Too many open files", .code = EMFILE},
         "pipe: Too many open files", "pipe: Too many open files"},
        {{.kind = Kind::system_call, .call = "NUL", .code = 2}, "NUL: Fehler 2", "NUL: error 2"},
        {{.kind = Kind::system_call, .system_text = "The parameter is incorrect.", .code = 87},
         "The parameter is incorrect.", "The parameter is incorrect."},
    };
    for (const auto& c : cases) {
        const sp::Error error(c.failure);
        EXPECT_EQ(messages::process_text(error), c.sentence);
        const std::string what = error.what();
        EXPECT_THAT(what, testing::HasSubstr(c.english)) << c.sentence;
        EXPECT_TRUE(ascii(what)) << what;
        // "Fehler" is itself pure ASCII, so the check above would let it through; what() has to
        // say "error 1234" where the sentence says "Fehler 1234".
        EXPECT_THAT(what, testing::Not(testing::HasSubstr("Fehler")));
    }
}

// The platform fills in the facts the sentences need.
TEST(ProcessText, RealFailuresCarryTheirFacts) {
    // A failure with nothing set reads as the missing program name.
    EXPECT_EQ(messages::process_text(sp::Error({})), "Kein Programmname angegeben");
    try {
        // This builds only the command line and starts nothing, so it runs on every system.
        sp::windows_command_line({"C:\\a\"b.exe"});
        // Without this line a call that throws nothing would pass the test unnoticed.
        ADD_FAILURE() << "a quote in the program name was accepted";
    } catch (const sp::Error& e) {
        EXPECT_EQ(messages::process_text(e), "Der Programmname enthält ein Anführungszeichen");
    }
#ifndef _WIN32
    const std::filesystem::path missing = "/nonexistent/sendefang/ffmpeg";
    try {
        sp::Process p(missing, {"ffmpeg"});
        ADD_FAILURE() << "a missing program started";
    } catch (const sp::Error& e) {
        // The path and the system's words for ENOENT must both have travelled inside the
        // exception.
        EXPECT_EQ(messages::process_text(e),
                  missing.string() + " konnte nicht gestartet werden: " + std::strerror(ENOENT));
    }
    try {
        // The explicit length keeps the null character; built from the literal alone, the string
        // would end after "a". A child's arguments are C strings, so it would see just that "a",
        // which is why the call must refuse.
        sp::Process p("/bin/sh", {"sh", "-c", std::string("a\0b", 3)});
        ADD_FAILURE() << "a null character reached the child";
    } catch (const sp::Error& e) {
        EXPECT_EQ(messages::process_text(e), "Ein Argument enthält ein Nullzeichen");
    }
#endif
}

}  // namespace
