#pragma once

// The INI dialect of the settings file, read and written by hand.
//
// Reading: "[name]" starts a section (names match exactly); "key = value" or
// "key: value" (whichever delimiter comes first) adds a key, blanks around key
// and value dropped; keys are lower-cased, so lookups ignore letter case.
// Lines whose first non-blank character is '#' or ';' are comments; a ';'
// after a value is part of it. A line indented deeper than its key line
// continues the value (joined with '\n'); an empty line inside such a value is
// kept when a continuation follows it, trailing empty lines are dropped.
// Keys of a section named DEFAULT count for every other section that lacks
// them. "%%" reads as '%' and "%(name)s" as the value of key name from the same
// section or DEFAULT, at most ten levels deep (so a reference cycle fails),
// at most 10,000 references and 1 MiB per value.
//
// The whole text is rejected when it is not UTF-8, starts with a byte-order
// mark, has anything but comments and empty lines before the first section,
// holds a line that is neither header, key line, comment nor continuation, or
// repeats a section or a key within one section.

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace config::ini {

// A rejected text, a value that cannot be interpolated, or one the writer refuses.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::string_view DEFAULT_SECTION = "DEFAULT";

class Document {
public:
    // Throws ini::Error when the text is rejected.
    static Document parse(std::string_view utf8_text);

    // DEFAULT counts only through lookups, never as a section of its own.
    bool has_section(std::string_view name) const;

    // The value as written in the file (continuations joined, nothing
    // interpolated); nullopt when the section or the key is missing.
    std::optional<std::string> raw(std::string_view section, std::string_view key) const;

    // The value with "%%" and "%(name)s" resolved; nullopt when the section or
    // the key is missing. Throws ini::Error for a '%' followed by anything else,
    // a malformed or missing reference, or references nested too deep.
    std::optional<std::string> get(std::string_view section, std::string_view key) const;

private:
    using Keys = std::map<std::string, std::string>;  // lower-cased key -> raw value

    const Keys* find_section(std::string_view name) const;
    std::optional<std::string> lookup(const Keys* section, const std::string& key) const;
    void interpolate(const Keys* section, std::string_view value, int depth,
                     std::size_t& references, std::string& out) const;

    std::map<std::string, Keys, std::less<>> sections_;
    Keys defaults_;
};

// Throws ini::Error for a value the file cannot hold unchanged on its line:
// invalid UTF-8, a line break (CR or LF), white space at either end, or a '%'
// that is neither part of "%%" nor the start of a well-formed "%(name)s".
void check_writable(std::string_view value);

struct Entry {
    std::string key;
    std::string value;
};

// "[name]", one "key = value" line per entry and an empty line, each ended by
// eol. Throws ini::Error (before producing anything) for an unwritable value.
std::string format_section(std::string_view name, const std::vector<Entry>& entries,
                           std::string_view eol);

}  // namespace config::ini
