// Stored entry names made relative, under both rule sets.
#include "ffmpeg/archive_names.h"

#include <gtest/gtest.h>

namespace {

// Pins down ffmpeg::relative_entry_name, which turns the name stored for an archive entry into a
// relative path, under POSIX or Windows rules. The table gives the exact result of both for the
// same stored name. The second test runs through all five-character names over a small alphabet
// and checks properties instead of exact results. An empty result is allowed in both and means
// that nothing usable was left of the name.
struct NameCase {
    const char* stored;
    const char* posix;
    const char* windows;
};

// Under the Windows rules a drive prefix is dropped at the front, while a colon elsewhere becomes
// an underscore: "C:evil.exe" gives "evil.exe", but "bin/C:x" gives "bin/C_x". A digit is no drive
// letter, so "1:x" gives "1_x".
TEST(ArchiveNames, Table) {
    const NameCase cases[] = {
        {"bin/ffmpeg.exe", "bin/ffmpeg.exe", "bin/ffmpeg.exe"},
        {"ffmpeg", "ffmpeg", "ffmpeg"},
        // leading separators
        {"/etc/passwd", "etc/passwd", "etc/passwd"},
        {"///bin/ffmpeg", "bin/ffmpeg", "bin/ffmpeg"},
        {"\\bin\\ffmpeg.exe", "\\bin\\ffmpeg.exe", "bin/ffmpeg.exe"},
        // dot parts and empty parts are removed, not resolved
        {"../../x", "x", "x"},
        {"a/../../b", "a/b", "a/b"},
        {"a/./b//c/..", "a/b/c", "a/b/c"},
        {"..", "", ""},
        {"./", "", ""},
        {"...", "...", ""},
        {".../x", ".../x", "x"},
        {"..a/b..", "..a/b..", "..a/b"},
        // backslashes separate only under the Windows rules
        {"dir\\..\\ffmpeg.exe", "dir\\..\\ffmpeg.exe", "dir/ffmpeg.exe"},
        {"..\\..\\evil.exe", "..\\..\\evil.exe", "evil.exe"},
        // drive letters
        {"C:\\Windows\\evil.exe", "C:\\Windows\\evil.exe", "Windows/evil.exe"},
        {"c:/evil.exe", "c:/evil.exe", "evil.exe"},
        {"C:evil.exe", "C:evil.exe", "evil.exe"},
        {"C:", "C:", ""},
        {"1:x", "1:x", "1_x"},
        {"bin/C:x", "bin/C:x", "bin/C_x"},
        // network shares and device prefixes
        {"\\\\server\\share\\bin\\ffmpeg.exe", "\\\\server\\share\\bin\\ffmpeg.exe", "bin/ffmpeg.exe"},
        {"//server/share/bin/ffmpeg.exe", "server/share/bin/ffmpeg.exe", "bin/ffmpeg.exe"},
        {"\\\\?\\C:\\x\\ffmpeg.exe", "\\\\?\\C:\\x\\ffmpeg.exe", "x/ffmpeg.exe"},
        {"\\\\?\\UNC\\server\\share\\ffmpeg.exe", "\\\\?\\UNC\\server\\share\\ffmpeg.exe", "ffmpeg.exe"},
        {"\\\\.\\pipe\\x", "\\\\.\\pipe\\x", "x"},
        {"\\\\ffmpeg.exe", "\\\\ffmpeg.exe", "ffmpeg.exe"},
        {"\\\\server\\\\x", "\\\\server\\\\x", "server/x"},
        // characters Windows does not allow, trailing dots and blanks
        {"a<b>c|d\"e?f*g", "a<b>c|d\"e?f*g", "a_b_c_d_e_f_g"},
        {"ffmpeg.exe:stream", "ffmpeg.exe:stream", "ffmpeg.exe_stream"},
        {"dir. . /file. ", "dir. . /file. ", "dir/file"},
        {" ./x", " ./x", "x"},
        {"a/ /b", "a/ /b", "a/b"},
        {"Umlaut \xC3\xA4/\xE2\x80\x9E" "x\xE2\x80\x9C", "Umlaut \xC3\xA4/\xE2\x80\x9E" "x\xE2\x80\x9C",
         "Umlaut \xC3\xA4/\xE2\x80\x9E" "x\xE2\x80\x9C"},
        {"", "", ""},
        {"/", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ffmpeg::relative_entry_name(c.stored, false), c.posix) << "POSIX rules: " << c.stored;
        EXPECT_EQ(ffmpeg::relative_entry_name(c.stored, true), c.windows) << "Windows rules: " << c.stored;
    }
}

// Whatever the stored name, the result is relative and free of dot parts.
TEST(ArchiveNames, ResultNeverLeavesTheFolder) {
    // Seven characters that matter to the rules: both separators, the dot, the colon, the blank,
    // and two letters that can stand before a colon as a drive.
    const char* alphabet = "/\\.:aC ";
    std::string name;
    for (int n = 0; n < 7 * 7 * 7 * 7 * 7; ++n) {
        name.clear();
        // Reads n as five digits to the base 7, the lowest first, which gives 16807 different
        // names. For n = 9 the digits are 2, 1, 0, 0, 0 and the name is a dot, a backslash and
        // three slashes.
        for (int k = n, len = 0; len < 5; k /= 7, ++len) name += alphabet[k % 7];
        for (bool windows : {false, true}) {
            const std::string out = ffmpeg::relative_entry_name(name, windows);
            if (out.empty()) continue;
            EXPECT_NE(out.front(), '/') << name;
            EXPECT_NE(out.back(), '/') << name;
            size_t start = 0;
            // The comparison includes the size, so a slash at the end shows up as an empty last
            // part: for "a/" the second round starts at 2, which equals the size.
            while (start <= out.size()) {
                size_t end = out.find('/', start);
                if (end == std::string::npos) end = out.size();
                const std::string part = out.substr(start, end - start);
                EXPECT_FALSE(part.empty() || part == "." || part == "..") << name << " -> " << out;
                if (windows) {
                    EXPECT_EQ(part.find_first_of("\\:<>|\"?*"), std::string::npos) << name << " -> " << out;
                    EXPECT_TRUE(part.back() != '.' && part.back() != ' ') << name << " -> " << out;
                }
                start = end + 1;
            }
        }
    }
}

}  // namespace
