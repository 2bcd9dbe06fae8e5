/*
 * Checks text::fmt_duration against a table of seconds: fractions are dropped, and zero, negative
 * or infinite input gives an empty text.
 */
#include "text/duration.h"

#include <gtest/gtest.h>

namespace {

TEST(FmtDuration, FormatsClockTexts) {
    // 3909 s is 1 h, 5 min and 9 s, hence "1:05:09".
    const struct {
        double secs;
        const char* text;
    } cases[] = {
        {0, ""},          {59, "0:59"},         {60, "1:00"},          {3599, "59:59"},
        {3600, "1:00:00"}, {3909, "1:05:09"},   {720, "12:00"},        {90.7, "1:30"},
        {0.5, "0:00"},    {25 * 3600, "25:00:00"}, {-5, ""},           {1.0 / 0.0, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(text::fmt_duration(c.secs), c.text) << c.secs;
}

}  // namespace
