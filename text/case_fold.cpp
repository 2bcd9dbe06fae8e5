/*
 * Folds single code points by table lookup, and whole UTF-8 strings by applying that to each code
 * point in turn.
 */
#include "text/case_fold.h"

#include "text/utf8.h"

#include <algorithm>
#include <iterator>

namespace text {

namespace {

struct Fold {
    char32_t from, to;
};

// Must be sorted ascending by from, or the binary search in fold_case misses entries.
constexpr Fold kFolds[] = {
#include "text/case_fold_table.inc"
};

}  // namespace

char32_t fold_case(char32_t c) {
    if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
    const auto it = std::lower_bound(std::begin(kFolds), std::end(kFolds), c,
                                     [](const Fold& f, char32_t cp) { return f.from < cp; });
    return it != std::end(kFolds) && it->from == c ? it->to : c;
}

std::string fold_case(std::string_view utf8) {
    std::string folded;
    folded.reserve(utf8.size());
    for (const CodePoint& cp : code_points(utf8)) {
        // Bytes that are not UTF-8 skip the lookup, so f equals cp.cp and they are copied
        // unchanged.
        const char32_t f = cp.cp == NOT_UTF8 ? cp.cp : fold_case(cp.cp);
        if (f == cp.cp)
            folded += cp.bytes;
        else
            folded += encode_utf8(std::u32string_view(&f, 1));
    }
    return folded;
}

}  // namespace text
