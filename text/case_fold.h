#pragma once

// Letter case as a folder that ignores it compares names. Windows (NTFS,
// FAT, exFAT) uppercases each UTF-16 unit by its volume's table; Unicode's
// simple case folding (one code point for one, CaseFolding.txt's C and S
// lines) puts together every pair that table puts together, and a few more
// ("ẞ" with "ß", "k" with the Kelvin sign U+212A, letters outside the BMP). Two
// names that fold alike may still be two files there; two that fold apart are
// never one. Dotless "ı" is folded to "i", as Windows uppercases it to "I".
// Nothing is normalized: "Ä" and "A" with a combining diaeresis stay apart.

#include <string>
#include <string_view>

namespace text {

char32_t fold_case(char32_t c);

// The UTF-8 text with each code point folded; bytes that are not UTF-8 stay.
std::string fold_case(std::string_view utf8);

}  // namespace text
