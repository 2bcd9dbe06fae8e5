/*
 * Pins down the INI dialect of config::ini in both directions. The large table parses small files
 * and reads download_dir from section Settings; Document::parse rejects a malformed file as a
 * whole, while bad % references are noticed later, when get reads the value. Further tests bound
 * the work that nested references can cause and set raw apart from get. The writer tests check
 * that text from format_section parses back to the same raw value, and that values which could not
 * survive this are refused.
 */
#include "config/ini.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using config::ini::Document;
using config::ini::Error;

// What reading download_dir of section Settings gives for a file.
enum class Yields { value, missing, rejected, bad_value };

struct FileCase {
    const char* name;
    std::string text;
    // Tells where the outcome arises: rejected is an Error from parse, bad_value an Error from
    // get, and missing an empty optional from get.
    Yields yields;
    // Compared just for Yields::value; the other rows leave it empty.
    std::string value = {};
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

// A key line splits at its first delimiter, so "download_dir = C:/x:y=z" yields "C:/x:y=z". A line
// indented deeper than the key continues the value, even if it looks like a header or another key;
// at the same indent it starts a new key. Empty lines are kept inside a value and dropped at its
// end. References resolve from the section being read, so a DEFAULT value can use a key of
// Settings. An invalid byte rejects the file even inside a comment.
const FileCase FILE_CASES[] = {
    // Key lines and delimiters
    {"equals", "[Settings]\ndownload_dir = /srv/a\n", Yields::value, "/srv/a"},
    {"colon", "[Settings]\ndownload_dir: /srv/a\n", Yields::value, "/srv/a"},
    {"no_blanks", "[Settings]\ndownload_dir=/srv/a", Yields::value, "/srv/a"},
    {"first_delimiter_equals", "[Settings]\ndownload_dir = C:/x:y=z\n", Yields::value, "C:/x:y=z"},
    {"first_delimiter_colon", "[Settings]\ndownload_dir: a=b\n", Yields::value, "a=b"},
    {"value_starting_with_delimiter", "[Settings]\ndownload_dir = = x\n", Yields::value, "= x"},
    {"blanks_dropped", "[Settings]\n  download_dir \t =  \t/srv/my folder  \t\n", Yields::value,
     "/srv/my folder"},
    {"unicode_blanks_dropped", "[Settings]\ndownload_dir =\u00a0\u3000/srv/a\u2003\x1f\n",
     Yields::value, "/srv/a"},
    {"empty_value", "[Settings]\ndownload_dir =\n", Yields::value, ""},
    {"non_ascii_value", "[Settings]\ndownload_dir = /srv/Hörspiele – Ärger…\n", Yields::value,
     "/srv/Hörspiele – Ärger…"},
    {"crlf_lines", "[Settings]\r\ndownload_dir = /srv/a\r\n\r\n", Yields::value, "/srv/a"},
    {"cr_lines", "[Settings]\rdownload_dir = /srv/a\r", Yields::value, "/srv/a"},
    {"key_in_capitals", "[Settings]\nDOWNLOAD_DIR = /srv/a\n", Yields::value, "/srv/a"},
    {"key_mixed_case", "[Settings]\nDownload_Dir = /srv/a\n", Yields::value, "/srv/a"},
    {"key_with_inner_blank", "[Settings]\ndownload dir = /srv/a\n", Yields::missing},
    {"other_keys_and_sections", "[Window]\nwidth = 3\n[Settings]\nx = 1\ndownload_dir = /a\n[Z]\n",
     Yields::value, "/a"},
    // Section names match exactly
    {"section_lower_case", "[settings]\ndownload_dir = /srv/a\n", Yields::missing},
    {"section_name_with_blanks", "[ Settings ]\ndownload_dir = /srv/a\n", Yields::missing},
    {"header_up_to_last_bracket", "[Settings] x]\ndownload_dir = /a\n", Yields::missing},
    {"text_after_header", "[Settings] trailing\ndownload_dir = /a\n", Yields::value, "/a"},
    {"no_settings_section", "[Other]\ndownload_dir = /a\n", Yields::missing},
    {"empty_file", "", Yields::missing},
    {"only_comments", "# nothing\n; here\n", Yields::missing},
    // Comments
    {"comments", "# top\n; top\n\n[Settings]\n# c\n   ; indented\ndownload_dir = /a\n# end\n",
     Yields::value, "/a"},
    {"semicolon_belongs_to_value", "[Settings]\ndownload_dir = /a ; b\n", Yields::value, "/a ; b"},
    {"hash_belongs_to_value", "[Settings]\ndownload_dir = /a # b\n", Yields::value, "/a # b"},
    // Continuation lines
    {"continuation", "[Settings]\ndownload_dir = /a\n  b\n\tc\n", Yields::value, "/a\nb\nc"},
    {"continuation_after_empty_value", "[Settings]\ndownload_dir =\n  /a\n", Yields::value,
     "\n/a"},
    {"empty_line_inside_value", "[Settings]\ndownload_dir = a\n\n  b\n", Yields::value, "a\n\nb"},
    {"trailing_empty_lines_dropped", "[Settings]\ndownload_dir = a\n\n\n[X]\n", Yields::value,
     "a"},
    {"comment_inside_value_skipped", "[Settings]\ndownload_dir = a\n  # c\n  b\n", Yields::value,
     "a\nb"},
    {"same_indent_is_new_key", "[Settings]\n  x = 1\n  download_dir = a\n", Yields::value, "a"},
    {"continuation_of_indented_key", "[Settings]\n  download_dir = a\n    b\n", Yields::value,
     "a\nb"},
    {"indented_header_continues_value", "[Settings]\ndownload_dir = a\n [Other]\n", Yields::value,
     "a\n[Other]"},
    {"indented_after_header_is_key", "[Settings]\n   download_dir = a\n", Yields::value, "a"},
    {"continuation_swallows_key_line", "[Settings]\nx = 1\n download_dir = a\n", Yields::missing},
    // DEFAULT
    {"default_fallback", "[DEFAULT]\ndownload_dir = /d\n[Settings]\n", Yields::value, "/d"},
    {"section_wins_over_default", "[DEFAULT]\ndownload_dir = /d\n[Settings]\ndownload_dir = /s\n",
     Yields::value, "/s"},
    {"default_without_settings", "[DEFAULT]\ndownload_dir = /d\n", Yields::missing},
    {"lower_case_default_is_plain", "[default]\ndownload_dir = /d\n[Settings]\n", Yields::missing},
    // Interpolation
    {"doubled_percent", "[Settings]\ndownload_dir = /a/100%%\n", Yields::value, "/a/100%"},
    {"reference", "[Settings]\nbase = /srv\ndownload_dir = %(base)s/a\n", Yields::value, "/srv/a"},
    {"reference_name_any_case", "[Settings]\nBase = /srv\ndownload_dir = %(BASE)s/a\n",
     Yields::value, "/srv/a"},
    {"reference_into_default", "[DEFAULT]\nbase = /d\n[Settings]\ndownload_dir = %(base)s/a\n",
     Yields::value, "/d/a"},
    {"default_value_refers_to_section",
     "[DEFAULT]\ndownload_dir = %(base)s/a\n[Settings]\nbase = /s\n", Yields::value, "/s/a"},
    {"nested_reference", "[Settings]\na = /x\nb = %(a)s/y\ndownload_dir = %(b)s/%%z\n",
     Yields::value, "/x/y/%z"},
    {"referenced_percent", "[Settings]\np = 50%%\ndownload_dir = /a/%(p)s\n", Yields::value,
     "/a/50%"},
    {"lone_percent", "[Settings]\ndownload_dir = /a/50% off\n", Yields::bad_value},
    {"percent_at_end", "[Settings]\ndownload_dir = /a%\n", Yields::bad_value},
    {"unclosed_reference", "[Settings]\na = 1\ndownload_dir = %(a\n", Yields::bad_value},
    {"reference_without_s", "[Settings]\na = 1\ndownload_dir = %(a)x\n", Yields::bad_value},
    {"empty_reference", "[Settings]\ndownload_dir = %()s\n", Yields::bad_value},
    {"missing_reference", "[Settings]\ndownload_dir = %(nowhere)s\n", Yields::bad_value},
    {"reference_to_other_section", "[Other]\na = 1\n[Settings]\ndownload_dir = %(a)s\n",
     Yields::bad_value},
    {"self_reference", "[Settings]\ndownload_dir = /a%(download_dir)s\n", Yields::bad_value},
    {"reference_cycle", "[Settings]\na = %(b)s\nb = %(a)s\ndownload_dir = %(a)s\n",
     Yields::bad_value},
    {"bad_value_elsewhere_is_harmless", "[Other]\nx = 100%\n[Settings]\ndownload_dir = /a\n",
     Yields::value, "/a"},
    // References nest at most ten values deep: download_dir and k1..k9 here.
    {"ten_levels_deep",
     "[Settings]\nk9 = %%end\nk8 = %(k9)s\nk7 = %(k8)s\nk6 = %(k7)s\nk5 = %(k6)s\n"
     "k4 = %(k5)s\nk3 = %(k4)s\nk2 = %(k3)s\nk1 = %(k2)s\ndownload_dir = %(k1)s\n",
     Yields::value, "%end"},
    {"eleven_levels_deep",
     "[Settings]\nk10 = %%end\nk9 = %(k10)s\nk8 = %(k9)s\nk7 = %(k8)s\nk6 = %(k7)s\n"
     "k5 = %(k6)s\nk4 = %(k5)s\nk3 = %(k4)s\nk2 = %(k3)s\nk1 = %(k2)s\n"
     "download_dir = %(k1)s\n",
     Yields::bad_value},
    // Rejected files
    {"byte_order_mark", "\xEF\xBB\xBF[Settings]\ndownload_dir = /a\n", Yields::rejected},
    {"invalid_byte", "[Settings]\ndownload_dir = /a\xFF\n", Yields::rejected},
    {"overlong_encoding", "[Settings]\ndownload_dir = /a\xC0\xAF\n", Yields::rejected},
    {"encoded_surrogate", "[Settings]\ndownload_dir = /a\xED\xA0\x80\n", Yields::rejected},
    {"beyond_unicode", "[Settings]\ndownload_dir = /a\xF4\x90\x80\x80\n", Yields::rejected},
    {"truncated_sequence", "[Settings]\ndownload_dir = /a\xC3", Yields::rejected},
    {"invalid_utf8_in_comment", "# \xE4\n[Settings]\ndownload_dir = /a\n", Yields::rejected},
    {"key_before_first_section", "download_dir = /a\n[Settings]\ndownload_dir = /b\n",
     Yields::rejected},
    {"stray_line_before_section", "hello\n[Settings]\n", Yields::rejected},
    {"stray_line", "[Settings]\ndownload_dir = /a\nno delimiter here\n", Yields::rejected},
    {"stray_line_in_other_section", "[Other]\njunk\n[Settings]\ndownload_dir = /a\n",
     Yields::rejected},
    {"empty_brackets", "[]\n[Settings]\ndownload_dir = /a\n", Yields::rejected},
    {"missing_key", "[Settings]\n= /a\n", Yields::rejected},
    {"duplicate_section", "[Settings]\ndownload_dir = /a\n[Settings]\nx = 1\n", Yields::rejected},
    {"duplicate_other_section", "[A]\n[Settings]\ndownload_dir = /a\n[A]\n", Yields::rejected},
    {"duplicate_default_section", "[DEFAULT]\n[Settings]\ndownload_dir = /a\n[DEFAULT]\n",
     Yields::rejected},
    {"duplicate_key", "[Settings]\ndownload_dir = /a\ndownload_dir = /b\n", Yields::rejected},
    {"duplicate_key_other_case", "[Settings]\ndownload_dir = /a\nDownload_Dir: /b\n",
     Yields::rejected},
    {"duplicate_key_in_default", "[DEFAULT]\nx = 1\nX = 2\n[Settings]\ndownload_dir = /a\n",
     Yields::rejected},
    {"same_key_in_two_sections", "[A]\ndownload_dir = /x\n[Settings]\ndownload_dir = /a\n",
     Yields::value, "/a"},
};

// Runs once for each row of FILE_CASES.
class IniFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(IniFile, Yields) {
    const FileCase& c = GetParam();
    // Optional, so that the document can be created inside the try block and still be used after
    // it.
    std::optional<Document> doc;
    try {
        // Kept apart from the call to get, because both throw the same Error type and the test has
        // to know which of them failed.
        doc = Document::parse(c.text);
    } catch (const Error&) {
        EXPECT_EQ(c.yields, Yields::rejected) << "file rejected";
        return;
    }
    // Stops here if a file that should be rejected was parsed.
    ASSERT_NE(c.yields, Yields::rejected) << "file accepted";
    try {
        const std::optional<std::string> value = doc->get("Settings", "download_dir");
        if (c.yields == Yields::missing) {
            // The streamed part is evaluated only when the check fails, which is when the optional
            // holds a value to print.
            EXPECT_FALSE(value) << "got " << *value;
        } else {
            // A bad_value row that gets here was interpolated although it should have thrown, and
            // the message shows the result.
            ASSERT_EQ(c.yields, Yields::value) << "interpolated to " << value.value_or("<none>");
            ASSERT_TRUE(value);
            EXPECT_EQ(*value, c.value);
        }
    } catch (const Error& e) {
        // Just get is called in this block, so an Error is right for bad_value rows and wrong for
        // missing and value.
        EXPECT_EQ(c.yields, Yields::bad_value) << e.what();
    }
}

// The row names end up in the test names and must therefore be unique and free of blanks and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Dialect, IniFile, ::testing::ValuesIn(FILE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Ten levels where every value names the next key `fan_out` times; the last
// key holds `last`. One reference from download_dir asks for fan_out^9 copies.
std::string multiplying_references(int fan_out, const std::string& last) {
    // The chain sits in DEFAULT, so this also relies on Settings seeing those keys.
    std::string text = "[DEFAULT]\n";
    // The eight keys k1 to k8 multiply and k9 does not, so a full expansion holds fan_out to the
    // power of 8 copies of the last value. With fan_out 2, k8 holds 2 copies, k7 holds 4 and k1
    // holds 256.
    for (int level = 1; level <= 8; ++level) {
        text += "k" + std::to_string(level) + " = ";
        for (int i = 0; i < fan_out; ++i) text += "%(k" + std::to_string(level + 1) + ")s";
        text += "\n";
    }
    // download_dir refers to k1 once and adds no factor. Together with k1 to k9 that makes ten
    // values, the deepest nesting allowed, so an Error here does not come from the depth limit.
    text += "k9 = " + last + "\n[Settings]\ndownload_dir = %(k1)s\n";
    return text;
}

// A file of about a kilobyte used to keep the reader busy for ever (a start
// that never showed its window).
TEST(IniDocument, MultiplyingReferencesFailInsteadOfGrowingWithoutBound) {
    for (const std::string last : {"xxxxxxxxxx", ""}) {
        SCOPED_TRACE("last value \"" + last + "\"");
        // Parsing succeeds, since references are not expanded until a value is read. With a
        // fan-out of 20 the expansion would need 20^8, or 25.6 billion, copies.
        const Document doc = Document::parse(multiplying_references(20, last));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(doc.get("Settings", "download_dir"), Error);
        // The Error has to come early; one raised after long work would still block the caller.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    }
    // Modest fan-out stays within the limits: 2^8 copies of the last value.
    std::string copies;
    // 256 copies of two characters make 512, which must come through complete.
    for (int i = 0; i < 256; ++i) copies += "ab";
    EXPECT_EQ(Document::parse(multiplying_references(2, "ab")).get("Settings", "download_dir"), copies);
}

TEST(IniDocument, RawValueIsUninterpolatedAndSectionsExcludeDefault) {
    const Document doc = Document::parse(
        "[DEFAULT]\nbase = /d\n[Settings]\ndownload_dir = %(base)s/%%x\n  more\n");
    // Keys are found in any case. The continuation line loses its indent and is joined with a line
    // feed, while the percent signs stay as written.
    EXPECT_EQ(doc.raw("Settings", "DOWNLOAD_DIR"), "%(base)s/%%x\nmore");
    // "%(base)s" becomes "/d" and "%%" becomes "%"; the second line is unchanged.
    EXPECT_EQ(doc.get("Settings", "download_dir"), "/d/%x\nmore");
    // A key that exists just in DEFAULT can be read through the section.
    EXPECT_EQ(doc.get("Settings", "base"), "/d");
    EXPECT_TRUE(doc.has_section("Settings"));
    // DEFAULT supplies fallback values but does not count as a section, and section names, unlike
    // keys, are compared with their case.
    EXPECT_FALSE(doc.has_section("DEFAULT"));
    EXPECT_FALSE(doc.has_section("settings"));
}

// Values the writer must accept, and the text each reads back as.
struct WritableCase {
    const char* value;
    // Null means that the value may be written, but reading it with get must throw.
    const char* reads_as;
};

TEST(IniWriter, AcceptedValuesReadBackUnchanged) {
    // Percent signs are stored as given and reduced on reading: "%%%%" reads as "%%", and "%%(x)s"
    // as "%(x)s", which is plain text and not a reference. Characters such as ; # = : have no
    // special meaning inside a value.
    const WritableCase cases[] = {
        {"", ""},
        {"/srv/Hörspiele – neu", "/srv/Hörspiele – neu"},
        {"C:\\Users\\Anna\\Musik", "C:\\Users\\Anna\\Musik"},
        {"/a;b#c=d:e", "/a;b#c=d:e"},
        {"[x]", "[x]"},
        {"/a/100%%", "/a/100%"},
        {"%%%%", "%%"},
        {"%%(x)s", "%(x)s"},
        {"/a/%(download_dir_base)s", nullptr},  // a reference that does not resolve here
    };
    for (const WritableCase& c : cases) {
        SCOPED_TRACE(c.value);
        const std::string text = config::ini::format_section("Settings", {{"download_dir", c.value}}, "\n");
        // The section ends with an empty line, so another one can be appended directly.
        EXPECT_EQ(text, std::string("[Settings]\ndownload_dir = ") + c.value + "\n\n");
        const Document doc = Document::parse(text);
        // The raw text has to be identical, as this is what was handed to the writer.
        EXPECT_EQ(doc.raw("Settings", "download_dir"), c.value);
        // The writer checks the form of a reference, not whether its target exists; that is known
        // only in the complete document.
        if (c.reads_as)
            EXPECT_EQ(doc.get("Settings", "download_dir"), c.reads_as);
        else
            EXPECT_THROW(doc.get("Settings", "download_dir"), Error);
    }
}

TEST(IniWriter, RefusesValuesItCannotStoreUnchanged) {
    // Percent signs are read from the left in pairs: in "%%%" the first two form an escape and the
    // third stands alone. A reference needs a name, a closing bracket and the final s, so "%(x)",
    // "%()s" and "%(x" are refused too. The last row includes white space beyond ASCII, such as
    // the no-break space C2 A0 and the line separator E2 80 A8.
    const char* refused[] = {
        "%", "/a/50% off", "/a%", "%%%", "%(x)", "%(x)x", "%()s", "%(x", "(x)s%",
        "%(%%)s",      // "%%" is taken first, leaving "%()s"
        "/a\nb",       // would become a continuation or a stray line
        "/a\rb", "/a\r\n",
        "/a\xFF",      // the file would be rejected on reading
        "/a\xC3",
        // The reader drops white space around a value.
        "  100%%",     // found by fuzz_settings
        " /a", "/a ", "/a\t", "\xC2\xA0/a", "/a\xE2\x80\xA8", "\x1C/a", "\x0B",
    };
    for (const char* value : refused) {
        SCOPED_TRACE(value);
        // The check on its own and the writer must agree, so that a value accepted by one is not
        // refused by the other.
        EXPECT_THROW(config::ini::check_writable(value), Error);
        EXPECT_THROW(config::ini::format_section("Settings", {{"download_dir", value}}, "\n"), Error);
    }
}

TEST(IniWriter, LineEndingIsTheCallers) {
    // The given ending is used after the header, after the value and for the closing empty line.
    // The backslash is written as it is, without an escape.
    EXPECT_EQ(config::ini::format_section("Settings", {{"download_dir", "D:\\x"}}, "\r\n"),
              "[Settings]\r\ndownload_dir = D:\\x\r\n\r\n");
}

}  // namespace
