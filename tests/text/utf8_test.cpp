#include "text/utf8.h"

#include <gtest/gtest.h>

namespace {

TEST(Trim, DropsEveryKindOfWhiteSpaceAtBothEndsOnly) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {" \t\r\n\v\f", ""},
        {"  Hörspiel  ", "Hörspiel"},
        {"\u00a0\u2003Krimi\u3000\u205f", "Krimi"},          // no-break, em and ideographic spaces
        {"\x1c\x1d Tatort \x1e\x1f", "Tatort"},               // information separators
        {"\u0085Zeile\u2028\u2029", "Zeile"},
        {"a \u00a0 b", "a \u00a0 b"},                         // inside stays
        {"\u200bnull\u200b", "\u200bnull\u200b"},             // zero width space is not white space
        {"Caf\xc3\xa9 ", "Caf\xc3\xa9"},
        {" \xff kaputt \xc3", "\xff kaputt \xc3"},            // stray bytes are text
        {"\xe3\x80 x", "\xe3\x80 x"},                         // a cut-off sequence is text too
        {"\xe0\x80\xa0 x", "\xe0\x80\xa0 x"},                 // an overlong blank is not a blank
    };
    for (const auto& c : cases) EXPECT_EQ(text::trim(c.in), c.out) << c.in;
}

}  // namespace
