/*
 * Runs text::ascii_lower and text::ascii_upper over one table, in which the letters A-Z and a-z
 * change and the bytes of UTF-8 sequences pass through untouched.
 */
#include "text/ascii.h"

#include <gtest/gtest.h>

namespace {

TEST(AsciiCase, OnlyAsciiLettersChange) {
    const struct {
        const char* in;
        const char* lower;
        const char* upper;
    } cases[] = {
        {"", "", ""},
        {"Content-Length", "content-length", "CONTENT-LENGTH"},
        {"FFMPEG.Exe", "ffmpeg.exe", "FFMPEG.EXE"},
        {"@[`{", "@[`{", "@[`{"},                      // the neighbours of A-Z and a-z
        {"Ärger über Öl", "Ärger über Öl", "ÄRGER üBER ÖL"},  // other letters stay
        {"com\xc2\xb9", "com\xc2\xb9", "COM\xc2\xb9"},
    };
    for (const auto& c : cases) {
        // The input is streamed so that a failure names its row.
        EXPECT_EQ(text::ascii_lower(c.in), c.lower) << c.in;
        EXPECT_EQ(text::ascii_upper(c.in), c.upper) << c.in;
    }
}

}  // namespace
