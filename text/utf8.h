#pragma once

// UTF-8 texts: strict decoding, white space, code points as written, and the
// checks and repairs for bytes that are not UTF-8.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace text {

// White space wherever the program trims a text: the Unicode White_Space
// characters and the information separators U+001C..U+001F.
bool is_space(char32_t c);

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF)
// to code points and back; nullopt for text that is not UTF-8.
std::optional<std::u32string> decode_utf8(std::string_view utf8);
std::string encode_utf8(std::u32string_view text);

// The offset of the first byte that breaks strict UTF-8, or npos; fast on
// long ASCII runs, for whole replies of a server.
size_t first_invalid_utf8(std::string_view text);

// The UTF-8 text without white space at either end. Bytes that are not valid
// UTF-8 count as text, never as white space.
std::string trim(std::string_view utf8);

// One code point of a UTF-8 text as written: its value (NOT_UTF8 for a stray
// byte) and its bytes.
inline constexpr char32_t NOT_UTF8 = 0xFFFFFFFF;
struct CodePoint {
    char32_t cp;
    std::string_view bytes;
};
// The text's code points in order; each stray byte is one of its own.
std::vector<CodePoint> code_points(std::string_view text);

// The first n code points of a UTF-8 text (a stray byte counts as one).
std::string cut_code_points(std::string_view text, size_t n);

// The text as valid UTF-8, the one fall-back for text that is not: UTF-8 is
// kept, and each byte that is not UTF-8 is read as Windows-1252 (Latin-1
// above 0x9F), the code page a German Windows writes its system texts in
// (libcurl's Schannel texts, FormatMessage), so "Zeit\xFCberschreitung"
// reads "Zeitüberschreitung"; its five unused bytes become U+FFFD.
std::string valid_utf8(std::string_view text);

// How many UTF-16 units the text takes (a stray byte counts as one).
size_t utf16_length(std::string_view text);

}  // namespace text
