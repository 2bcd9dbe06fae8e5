/*
 * Turns settings text into a Document, answers lookups on it and formats sections for writing.
 * Parsing works on decoded code points in one pass over the lines, steered by the current section,
 * the current key and the indentation of the last header or key line; the collected pieces are
 * joined only after the last line. Lookups fall back from the section to DEFAULT, and get() then
 * expands references recursively under limits shared by the whole call. The writing side refuses
 * values that the reading side would change or reject.
 */
#include "config/ini.h"

#include "text/ascii.h"
#include "text/utf8.h"

#include <cstdint>

namespace config::ini {
namespace {

// Nesting limit of "%(name)s" references; deeper chains and cycles fail.
constexpr int MAX_INTERPOLATION_DEPTH = 10;
// Ten levels that each name a key several times would still grow without
// bound (a few lines can ask for 20^9 copies), so one value may resolve only
// so many references and grow only so long.
constexpr std::size_t MAX_REFERENCES = 10000;
constexpr std::size_t MAX_INTERPOLATED_BYTES = std::size_t{1} << 20;

using text::is_space;

std::u32string decode_utf8(std::string_view s) {
    std::optional<std::u32string> decoded = text::decode_utf8(s);
    if (!decoded) throw Error("invalid UTF-8");
    return std::move(*decoded);
}

using text::encode_utf8;

std::u32string_view rstrip(std::u32string_view s) {
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

std::u32string_view strip(std::u32string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    return rstrip(s);
}

// Keys are folded to lower case so that lookups ignore letter case.
std::string fold_key(std::string_view key) { return text::ascii_lower(key); }

// Lines end at CR LF, CR or LF.
std::vector<std::u32string_view> split_lines(std::u32string_view text) {
    // The views point into the caller's text, which must outlive them. A line break at the very
    // end adds no empty last line.
    std::vector<std::u32string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != U'\r' && text[i] != U'\n') continue;
        lines.push_back(text.substr(start, i - start));
        // CR LF is one break; counting it twice would put an extra empty line into continued
        // values.
        if (text[i] == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n') ++i;
        start = i + 1;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// "%(" name ")s" at the start of s, name being at least one character other
// than ')'; returns the length of the reference or 0.
std::size_t reference_length(std::string_view s) {
    // For "%(dir)s/x" the ')' is at 5 and the 's' at 6, so the result is 7, and the name is the 7
    // - 4 = 3 characters from position 2.
    if (s.size() < 2 || s[0] != '%' || s[1] != '(') return 0;
    const std::size_t close = s.find(')', 2);
    if (close == std::string_view::npos || close == 2) return 0;
    if (close + 1 >= s.size() || s[close + 1] != 's') return 0;
    return close + 2;
}

}  // namespace

Document Document::parse(std::string_view utf8_text) {
    if (utf8_text.starts_with("\xEF\xBB\xBF")) throw Error("byte-order mark");
    const std::u32string text = decode_utf8(utf8_text);

    // Values are collected line by line and joined at the end.
    using Pieces = std::map<std::string, std::vector<std::u32string>>;
    // Map nodes stay in place on insertion, so the section and value pointers below remain valid
    // while more sections and keys are added.
    std::map<std::string, Pieces, std::less<>> sections;
    Pieces defaults;
    bool seen_defaults = false;
    Pieces* section = nullptr;                    // none before the first header
    std::vector<std::u32string>* value = nullptr;  // the key a continuation would extend
    std::size_t indent_level = 0;

    for (std::u32string_view line : split_lines(text)) {
        const std::u32string_view content = strip(line);
        // Judged on the stripped text, so indented comments count too. A comment inside a
        // continued value is left out without ending that value.
        const bool comment = !content.empty() && (content[0] == U'#' || content[0] == U';');
        if (content.empty() || comment) {
            // Kept so a later continuation line can follow an empty one.
            if (!comment && value) value->emplace_back();
            continue;
        }

        std::size_t indent = 0;
        while (indent < line.size() && is_space(line[indent])) ++indent;
        // This test precedes those for headers and keys: below a key at indent 0, an indented
        // "[x]" or "a = 1" is more text of its value. Continuation lines leave indent_level alone,
        // so each is measured against the key line.
        if (value && indent > indent_level) {
            value->emplace_back(content);
            continue;
        }
        indent_level = indent;

        // Header: '[' first, the name up to the last ']' on the line.
        if (content[0] == U'[') {
            // "[a]b]" names the section "a]b", and text after the last ']' is ignored. "[]" or a
            // '[' without ']' is no header and goes on to the key line rules.
            const std::size_t close = content.rfind(U']');
            if (close != std::u32string_view::npos && close > 1) {
                const std::string name = encode_utf8(content.substr(1, close - 1));
                if (name == DEFAULT_SECTION) {
                    if (seen_defaults) throw Error("section DEFAULT occurs twice");
                    // A flag is needed because defaults exists from the start, so a first header
                    // without keys would leave no trace of itself.
                    seen_defaults = true;
                    section = &defaults;
                } else {
                    if (sections.contains(name)) throw Error("section occurs twice: " + name);
                    section = &sections[name];
                }
                // Without this, an indented line below the header would extend the last key of the
                // previous section.
                value = nullptr;
                continue;
            }
        }
        if (!section) throw Error("text before the first section header");

        // The earlier delimiter splits, so "a:b=c" is key "a" with value "b=c".
        const std::size_t delim = content.find_first_of(U"=:");
        if (delim == std::u32string_view::npos) throw Error("line is no key line");
        const std::u32string_view key = rstrip(content.substr(0, delim));
        if (key.empty()) throw Error("key line without a key");
        const std::string name = fold_key(encode_utf8(key));
        if (section->contains(name)) throw Error("key occurs twice: " + name);
        value = &(*section)[name];
        // The first piece may be empty: "key =" followed by an indented "x" gives "\nx".
        value->emplace_back(strip(content.substr(delim + 1)));
    }

    // The pieces "a", "", "b", "" become "a\n\nb\n" and, after trimming, "a\n\nb": inner empty
    // lines stay, trailing ones go.
    auto join = [](const Pieces& pieces) {
        Keys keys;
        for (const auto& [name, lines] : pieces) {
            std::u32string joined;
            for (std::size_t i = 0; i < lines.size(); ++i) {
                if (i) joined.push_back(U'\n');
                joined += lines[i];
            }
            keys.emplace(name, encode_utf8(rstrip(joined)));
        }
        return keys;
    };
    Document doc;
    for (const auto& [name, pieces] : sections) doc.sections_.emplace(name, join(pieces));
    doc.defaults_ = join(defaults);
    return doc;
}

bool Document::has_section(std::string_view name) const {
    return sections_.find(name) != sections_.end();
}

const Document::Keys* Document::find_section(std::string_view name) const {
    if (name == DEFAULT_SECTION) return &defaults_;
    const auto it = sections_.find(name);
    return it == sections_.end() ? nullptr : &it->second;
}

// Expects a section that is not null and a key already in lower case. An empty value in the
// section still hides the one in DEFAULT.
std::optional<std::string> Document::lookup(const Keys* section, const std::string& key) const {
    if (const auto it = section->find(key); it != section->end()) return it->second;
    if (const auto it = defaults_.find(key); it != defaults_.end()) return it->second;
    return std::nullopt;
}

std::optional<std::string> Document::raw(std::string_view section, std::string_view key) const {
    const Keys* keys = find_section(section);
    if (!keys) return std::nullopt;
    return lookup(keys, fold_key(key));
}

std::optional<std::string> Document::get(std::string_view section, std::string_view key) const {
    const Keys* keys = find_section(section);
    if (!keys) return std::nullopt;
    const std::optional<std::string> value = lookup(keys, fold_key(key));
    if (!value) return std::nullopt;
    std::string out;
    std::size_t references = 0;
    // References resolve from the section asked for, even when the value came from DEFAULT. With
    // dir=/a and path=%(dir)s/x in DEFAULT and dir=/b in the section, path reads "/b/x".
    interpolate(keys, *value, 1, references, out);
    return out;
}

void Document::interpolate(const Keys* section, std::string_view value, int depth,
                           std::size_t& references, std::string& out) const {
    // get() starts at depth 1, so the eleventh level throws; this is what ends a cycle such as
    // a=%(a)s.
    if (depth > MAX_INTERPOLATION_DEPTH) throw Error("references nested too deep");
    while (!value.empty()) {
        if (out.size() > MAX_INTERPOLATED_BYTES) throw Error("value too long after interpolation");
        const std::size_t p = value.find('%');
        if (p == std::string_view::npos) {
            out += value;
            if (out.size() > MAX_INTERPOLATED_BYTES) throw Error("value too long after interpolation");
            return;
        }
        out += value.substr(0, p);
        value.remove_prefix(p);
        if (value.size() >= 2 && value[1] == '%') {
            // Output is not scanned again, so "%%(x)s" yields the literal text "%(x)s".
            out.push_back('%');
            value.remove_prefix(2);
            continue;
        }
        const std::size_t len = reference_length(value);
        if (len == 0) throw Error("'%' must be followed by '%' or a reference");
        // The counter is passed by reference through the whole recursion, so it limits the total
        // for one get() and not for each level.
        if (++references > MAX_REFERENCES) throw Error("too many references");
        const std::string name = fold_key(value.substr(2, len - 4));
        value.remove_prefix(len);
        const std::optional<std::string> target = lookup(section, name);
        if (!target) throw Error("reference to a missing key: " + name);
        // A value without '%' is appended directly and uses up no level.
        if (target->find('%') != std::string::npos)
            interpolate(section, *target, depth + 1, references, out);
        else
            out += *target;
    }
}

void check_writable(std::string_view value) {
    const std::u32string decoded = decode_utf8(value);
    if (value.find_first_of("\r\n") != std::string_view::npos)
        throw Error("a line break cannot be stored");
    // The reader drops white space around a value.
    if (!decoded.empty() && (is_space(decoded.front()) || is_space(decoded.back())))
        throw Error("white space at either end of a value would not read back");
    // Drop the "%%" pairs, then the well-formed references; any '%' left over
    // would not read back as written.
    std::string unpaired;
    // Pairs are taken from the left, as interpolate() does: "5%%%(a)s" becomes "5%(a)s" and
    // passes, while "%%%" leaves a single '%' and is refused.
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '%' && i + 1 < value.size() && value[i + 1] == '%')
            ++i;
        else
            unpaired.push_back(value[i]);
    }
    std::string_view rest = unpaired;
    while (!rest.empty()) {
        if (const std::size_t len = reference_length(rest)) {
            rest.remove_prefix(len);
            continue;
        }
        if (rest[0] == '%') throw Error("invalid use of '%'");
        rest.remove_prefix(1);
    }
}

std::string format_section(std::string_view name, const std::vector<Entry>& entries,
                           std::string_view eol) {
    // All values are checked before any output is built. They are written as given, so a literal
    // '%' must arrive already doubled.
    for (const Entry& e : entries) check_writable(e.value);
    std::string out;
    out.append("[").append(name).append("]").append(eol);
    for (const Entry& e : entries) out.append(e.key).append(" = ").append(e.value).append(eol);
    out.append(eol);
    return out;
}

}  // namespace config::ini
