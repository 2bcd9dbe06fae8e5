// File names of downloaded episodes: from the record to a name the file system takes.
#include "download/file_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using catalogue::Episode;

// Takes a string because the letters repeated here may be several bytes long; n counts
// repetitions, not bytes.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Rows are filled by position, so the order of the fields is fixed by name_cases.
struct NameCase {
    std::string what;
    std::string title, show, date;
    // Counts from 0, while the name made from it counts from 1: row 49 gives "Episode_50".
    long row = 0;
    // Chosen per row, not by the platform, so both sets of rules are tested everywhere.
    bool windows = false;
    // Need not exist. Its length matters under the Windows rules, where the whole path is limited.
    std::string folder;
    std::string expected;  // the file name, extension mp3
};

// Device names are judged on the composed name up to its first dot: "Com1.txt" is caught, "PRN
// (2026-01-02)" is not. The row with control characters gives the length 10 because its text holds
// a NUL, which would otherwise end it; the two bytes of U+0080 become one underscore. A cut that
// ends in a blank loses it too: of 233 letters, a blank and "bbbb" just the 233 letters remain.
std::vector<NameCase> name_cases() {
    // Takes 17 bytes. With "S - " in front that leaves 255 - 17 - 4 = 234 for the title. Without a
    // show 238 are left: 59 four-byte letters take 236, and a 60th would not fit. On Windows such
    // a letter is two units, so 119 of them fill the 238 exactly. Without date and show 251 bytes
    // hold 125 two-byte letters.
    const std::string D = " (2026-01-02).mp3";
    // A path may have 259 units, as MAX_PATH counts the terminating NUL. Folder and separator take
    // 204, which leaves 55 for the name: "S - Titel " has 10 and the date with extension 17, so 28
    // letters of the title stay. A folder that already ends in a separator gets no second one and
    // gives the same result.
    const std::string long_windows_folder = "C:\\" + std::string(200, 'd');  // 203 units
    return {
        // The nine characters, replaced before trimming.
        {"nine characters", "a\\b/c:d*e?f\"g<h>i|j", "S", "2026-01-02", 0, false, "/x",
         "S - a_b_c_d_e_f_g_h_i_j" + D},
        {"colon and question mark", "Krimi: Wer war's?", "Tatort", "2026-01-02", 0, false, "/x",
         "Tatort - Krimi_ Wer war's_" + D},
        {"replaced before trimming", " Titel /", " | ", "2026-01-02", 0, false, "/x", "_ - Titel _" + D},
        {"nine characters in show and date", "T", "A/B", "2026:01:02", 0, false, "/x",
         "A_B - T (2026_01_02).mp3"},
        // White space of every kind at the ends goes, inside it stays.
        {"unicode white space", "\u00a0\u2003Titel\u3000\u001f", "\u205f Show \u2028",
         " 2026-01-02\u0085", 0, false, "/x", "Show - Titel" + D},
        {"white space inside stays", "a\u00a0b  c", "S", "", 0, false, "/x", "S - a\u00a0b  c.mp3"},
        {"zero width space is no white space", "\u200bT", "S", "", 0, false, "/x", "S - \u200bT.mp3"},
        // Missing parts.
        {"empty show", "Titel", "", "2026-01-02", 0, false, "/x", "Titel" + D},
        {"show of white space only", "Titel", " \t\u3000", "2026-01-02", 0, false, "/x", "Titel" + D},
        {"empty date", "Titel", "S", "", 0, false, "/x", "S - Titel.mp3"},
        {"empty title, first row", "", "S", "2026-01-02", 0, false, "/x", "S - Episode_1" + D},
        {"empty title, row 50 of a page", "", "S", "2026-01-02", 49, false, "/x", "S - Episode_50" + D},
        // The row index counts on the page shown: the second page starts again at 1.
        {"empty title, first row of the second page", "", "", "", 0, false, "/x", "Episode_1.mp3"},
        {"title of white space only", " \u2003 ", "S", "", 2, false, "/x", "S - Episode_3.mp3"},
        // Control characters inside become underscores; at the ends they are white space.
        {"control characters", std::string("a\x01" "b\x7f" "c\xc2\x80" "d\0e", 10) + "\nf", "\tS\t", "",
         0, false, "/x", "S - a_b_c_d_e_f.mp3"},
        {"stray bytes", "caf\xe9 \xff", "S", "", 0, false, "/x", "S - caf_ _.mp3"},
        // Windows device names, with or without an extension, in any case.
        {"CON", "CON", "", "", 0, true, "C:\\x", "_CON.mp3"},
        {"nul", "nul", "", "", 0, true, "C:\\x", "_nul.mp3"},
        {"Com1 with an extension", "Com1.txt", "", "", 0, true, "C:\\x", "_Com1.txt.mp3"},
        {"LPT9", "LPT9", "", "", 0, true, "C:\\x", "_LPT9.mp3"},
        {"aux with a blank before the dot", "aux .x", "", "", 0, true, "C:\\x", "_aux .x.mp3"},
        {"COM superscript one", "COM\u00b9", "", "", 0, true, "C:\\x", "_COM\u00b9.mp3"},
        {"COM0 is free", "COM0", "", "", 0, true, "C:\\x", "COM0.mp3"},
        {"CONSOLE is free", "CONSOLE", "", "", 0, true, "C:\\x", "CONSOLE.mp3"},
        {"a date makes it free", "PRN", "", "2026-01-02", 0, true, "C:\\x", "PRN" + D},
        {"a show makes it free", "NUL", "S", "", 0, true, "C:\\x", "S - NUL.mp3"},
        {"device names are fine elsewhere", "CON", "", "", 0, false, "/x", "CON.mp3"},
        // 255 bytes per name here, cut at a code point, date and extension kept.
        {"255 bytes", repeat("a", 300), "S", "2026-01-02", 0, false, "/x",
         "S - " + std::string(234, 'a') + D},
        {"fits exactly", std::string(234, 'a'), "S", "2026-01-02", 0, false, "/x",
         "S - " + std::string(234, 'a') + D},
        {"two-byte letters", repeat("ä", 200), "", "", 0, false, "/x", repeat("ä", 125) + ".mp3"},
        {"no blank left before the date", std::string(233, 'a') + " bbbb", "S", "2026-01-02", 0, false,
         "/x", "S - " + std::string(233, 'a') + D},
        {"four-byte letters here", repeat("😀", 200), "", "2026-01-02", 0, false, "/x",
         repeat("😀", 59) + D},
        // Windows: 255 UTF-16 units per name, and the whole path within MAX_PATH
        // unless the folder has the long-path prefix.
        {"four-byte letters on Windows", repeat("😀", 200), "", "2026-01-02", 0, true,
         "\\\\?\\C:\\x", repeat("😀", 119) + D},
        {"long Windows path", "Titel " + std::string(100, 'x'), "S", "2026-01-02", 0, true,
         long_windows_folder, "S - Titel " + std::string(28, 'x') + D},
        {"long Windows path with a separator at its end", "Titel " + std::string(100, 'x'), "S",
         "2026-01-02", 0, true, long_windows_folder + "\\", "S - Titel " + std::string(28, 'x') + D},
        {"long-path prefix lifts the path limit", "Titel " + std::string(100, 'x'), "S", "2026-01-02", 0,
         true, "\\\\?\\" + long_windows_folder, "S - Titel " + std::string(100, 'x') + D},
        {"the path limit is no rule here", "Titel " + std::string(100, 'x'), "S", "2026-01-02", 0, false,
         "/" + std::string(3000, 'd'), "S - Titel " + std::string(100, 'x') + D},
    };
}

TEST(FileNames, FromRecordToStorableName) {
    for (const NameCase& c : name_cases()) {
        Episode e;
        e.title = c.title;
        e.show = c.show;
        e.publish_date = c.date;
        // Two steps: episode_name cleans and joins the parts, then file_name adds the extension
        // and applies the limits of the target folder.
        const download::EpisodeName name = download::episode_name(e, c.row);
        const std::string file = download::file_name(name, "mp3", c.folder, c.windows);
        EXPECT_EQ(file, c.expected) << c.what;
        // Counts bytes, so it is skipped for Windows: 119 four-byte letters with the date and
        // extension are 255 units there but 493 bytes in UTF-8.
        EXPECT_TRUE(c.windows || file.size() <= 255) << c.what;
    }
}

TEST(FileNames, BaseNameIsTheWholeNameTheBoxesShow) {
    Episode e;
    e.title = repeat("Ö", 300);
    e.show = "S";
    e.publish_date = "2026-01-02";
    // The base has 4 + 600 + 13 = 617 bytes, far beyond what a file name may hold, and still comes
    // back whole; the cut is left to file_name.
    const auto name = download::episode_name(e, 0);
    EXPECT_EQ(name.base, "S - " + repeat("Ö", 300) + " (2026-01-02)") << "only the file name is cut";
    EXPECT_EQ(name.title, repeat("Ö", 300));
    EXPECT_EQ(name.show, "S");
    EXPECT_EQ(name.date, "2026-01-02");
}

TEST(FileNames, SanitizeFilenameOnItsOwn) {
    // Stays empty: the "Episode_N" substitute is not made here but when the name is put together.
    EXPECT_EQ(download::sanitize_filename(""), "");
    // One underscore for each character, with no merging of neighbours; they are no white space,
    // so trimming leaves them.
    EXPECT_EQ(download::sanitize_filename("\\/:*?\"<>|"), "_________");
    // The control characters U+001C to U+001E count as white space at the ends and vanish, where
    // inside a name they would become underscores.
    EXPECT_EQ(download::sanitize_filename("\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008"
                                          "\u2009\u200a\u1680\u202f\u00a0\u001c\u001d\u001e x "),
              "x");
    // Punctuation outside the nine characters passes through unchanged, whether ASCII or several
    // bytes long.
    EXPECT_EQ(download::sanitize_filename("Rock & Pop – Nachtschicht…"), "Rock & Pop – Nachtschicht…");
}

}  // namespace
