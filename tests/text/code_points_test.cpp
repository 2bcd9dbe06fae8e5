#include "text/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CodePoints, StrayBytesAreUnitsOfTheirOwn) {
    const struct {
        const char* in;
        std::vector<std::string> bytes;
        std::vector<char32_t> values;
    } cases[] = {
        {"", {}, {}},
        {"ab", {"a", "b"}, {U'a', U'b'}},
        {"H\xc3\xb6r", {"H", "\xc3\xb6", "r"}, {U'H', 0xF6, U'r'}},
        {"\xf0\x9f\x98\x80!", {"\xf0\x9f\x98\x80", "!"}, {0x1F600, U'!'}},
        {"\xff" "a", {"\xff", "a"}, {text::NOT_UTF8, U'a'}},
        {"\xe3\x80", {"\xe3", "\x80"}, {text::NOT_UTF8, text::NOT_UTF8}},          // cut off
        {"\xc0\xaf", {"\xc0", "\xaf"}, {text::NOT_UTF8, text::NOT_UTF8}},          // overlong
        {"\xed\xa0\x80", {"\xed", "\xa0", "\x80"}, {text::NOT_UTF8, text::NOT_UTF8, text::NOT_UTF8}},  // surrogate
    };
    for (const auto& c : cases) {
        std::vector<std::string> bytes;
        std::vector<char32_t> values;
        for (const auto& u : text::code_points(c.in)) {
            bytes.emplace_back(u.bytes);
            values.push_back(u.cp);
        }
        EXPECT_EQ(bytes, c.bytes) << c.in;
        EXPECT_EQ(values, c.values) << c.in;
    }
}

TEST(CodePoints, CutNeverSplitsACharacter) {
    const struct {
        const char* in;
        size_t n;
        const char* out;
    } cases[] = {
        {"Hörspiel", 2, "Hö"},
        {"Hörspiel", 0, ""},
        {"Hörspiel", 50, "Hörspiel"},
        {"😀😀😀", 2, "😀😀"},
        {"\xff\xfe" "ab", 3, "\xff\xfe" "a"},  // a stray byte counts as one
    };
    for (const auto& c : cases) EXPECT_EQ(text::cut_code_points(c.in, c.n), c.out) << c.in << " " << c.n;
}

// A German Windows writes its system texts in Windows-1252: a byte that is
// not UTF-8 is read so, and the UTF-8 around it stays as it is.
TEST(CodePoints, InvalidBytesAreReadAsWindows1252) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"Caf\xc3\xa9", "Caf\xc3\xa9"},
        {"bad \xff bytes", "bad \u00FF bytes"},
        {"Zeit\xfc" "berschreitung", "Zeit\u00FC" "berschreitung"},
        {"Stra\xdf" "e \xc4\xd6\xdc\xe4\xf6", "Stra\u00DF" "e \u00C4\u00D6\u00DC\u00E4\u00F6"},
        {"\x84Zitat\x93 \x96 \x80", "\u201EZitat\u201C \u2013 \u20AC"},  // 0x80..0x9F are not Latin-1's
        {"\x81\x8d\x8f\x90\x9d", "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},      // unused in Windows-1252
        {"Pr\xc3\xbc" "fung (vertrauensw\xfc" "rdig)", "Pr\u00FC" "fung (vertrauensw\u00FC" "rdig)"},
        {"\xe3\x80", "\u00E3\u20AC"},                                       // a cut sequence, byte by byte
        {"\xf4\x90\x80\x80", "\u00F4\uFFFD\u20AC\u20AC"},              // above U+10FFFF
    };
    for (const auto& c : cases) EXPECT_EQ(text::valid_utf8(c.in), c.out) << c.in;
}

TEST(CodePoints, Utf16LengthCountsSurrogatePairsTwice) {
    const struct {
        const char* in;
        size_t units;
    } cases[] = {
        {"", 0}, {"abc", 3}, {"Hörspiel", 8}, {"中文", 2}, {"😀", 2}, {"a\xff", 2},
    };
    for (const auto& c : cases) EXPECT_EQ(text::utf16_length(c.in), c.units) << c.in;
}

TEST(FirstInvalidUtf8, FindsTheFirstBadByteAfterLongAsciiRuns) {
    const std::string ascii(20, 'a');
    const struct {
        std::string in;
        size_t at;
    } cases[] = {
        {"", std::string::npos},
        {ascii, std::string::npos},
        {ascii + "H\xc3\xb6r\xf0\x9f\x98\x80", std::string::npos},
        {ascii + "\xff", 20},
        {"ab\xc3", 2},                      // cut off at the end
        {"\xe0\x80\xa0", 0},                // overlong
        {"x\xed\xa0\x80", 1},               // surrogate
        {"\xf4\x90\x80\x80", 0},            // above U+10FFFF
        {"\xc3\xb6\xc3(", 2},               // continuation missing
        {ascii + "\xc3\xa9" + ascii + "\x80", 42},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::first_invalid_utf8(c.in), c.at) << c.in;
        // The fast check and the strict decoder agree on what is UTF-8.
        EXPECT_EQ(c.at == std::string::npos, text::decode_utf8(c.in).has_value()) << c.in;
    }
}

}  // namespace
