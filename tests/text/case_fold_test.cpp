#include "text/case_fold.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Names that a folder ignoring letter case takes for one: they fold alike.
TEST(CaseFold, NamesOneFileOnAFolderThatIgnoresCase) {
    const struct {
        const char* a;
        const char* b;
    } same[] = {
        {"Der Tag", "Der TAG"},
        {"Ärger über Öl", "ÄRGER ÜBER ÖL"},
        {"Straße", "STRAẞE"},                   // capital sharp s
        {"Œuvre Ÿ Ĳ Ǆ", "œuvre ÿ ĳ ǆ"},          // Latin-1 and Latin Extended-A/B
        {"Ǆ", "ǅ"},                             // title case digraph
        {"ŁÓDŹ ČEŠKÁ ŐRÜLT", "łódź češká őrült"},
        {"ΣΟΦΙΑ", "σοφια"}, {"ς", "Σ"},         // final sigma
        {"ДОБРЫЙ ВЕЧЕР", "добрый вечер"},
        {"ı", "I"},                             // dotless i, as Windows uppercases it
        {"\u212A", "k"},                        // the Kelvin sign
        {"𐐀", "𐐨"},                             // Deseret, outside the BMP
    };
    for (const auto& c : same) EXPECT_EQ(text::fold_case(c.a), text::fold_case(c.b)) << c.a << " / " << c.b;

    const struct {
        const char* a;
        const char* b;
    } apart[] = {
        {"Straße", "Strasse"},       // only the full folding makes "ss"
        {"Ä", "A\u0308"},            // no normalization
        {"İ", "i"},                  // capital I with dot has no simple folding
        {"Der Tag", "Der Tag "},
        {"1/2", "1_2"},
    };
    for (const auto& c : apart) EXPECT_NE(text::fold_case(c.a), text::fold_case(c.b)) << c.a << " / " << c.b;
}

TEST(CaseFold, FoldsToTheSmallLettersAndKeepsEverythingElse) {
    const struct {
        const char* in;
        const char* folded;
    } cases[] = {
        {"", ""},
        {"Sendung - Der TAG (2026-01-02)", "sendung - der tag (2026-01-02)"},
        {"@[`{ 0-9 _", "@[`{ 0-9 _"},  // the neighbours of A-Z and a-z
        {"ÀÉÎÕÜÝÞ ÿ", "àéîõüýþ ÿ"},
        {"ẞ ß", "ß ß"},
        {"µ", "μ"},                    // the micro sign folds to Greek mu
        {"ſ", "s"},                    // long s
        {"😀 中文", "😀 中文"},
        {"A\xff" "B\xc3", "a\xff" "b\xc3"},  // bytes that are not UTF-8 stay
    };
    for (const auto& c : cases) EXPECT_EQ(text::fold_case(c.in), c.folded) << c.in;
    EXPECT_EQ(text::fold_case(U'\u0130'), U'\u0130');
    EXPECT_EQ(text::fold_case(U'\U00010400'), U'\U00010428');
}

}  // namespace
