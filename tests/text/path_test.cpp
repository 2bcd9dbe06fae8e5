#include "text/path.h"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

TEST(PathText, Utf8NamesSurviveTheRoundTrip) {
    const char* cases[] = {"", "downloads", "Musik – Hörspiele", "Prüfung 😀 中文/Sendefang", "a b/c.mp3"};
    for (const char* c : cases) {
        const fs::path path = text::path_from_utf8(c);
        EXPECT_EQ(text::path_to_utf8(path), c);
        // The path holds the characters, not the bytes read in another code page.
        EXPECT_EQ(path, fs::path(std::u8string(reinterpret_cast<const char8_t*>(c)))) << c;
    }
}

}  // namespace
