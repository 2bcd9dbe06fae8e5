// How a Windows command line carries an argument vector. Plain text rules,
// compiled and tested on every system.
#include "platform/subprocess.h"

#include "platform/subprocess_internal.h"
#include "text/ascii.h"

namespace platform::subprocess {

std::string quote_windows_arg(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
    std::string out = "\"";
    for (size_t i = 0;; ++i) {
        size_t backslashes = 0;
        while (i < arg.size() && arg[i] == '\\') {
            ++backslashes;
            ++i;
        }
        if (i == arg.size()) {
            // Doubled, so the closing quote stays a quote.
            out.append(backslashes * 2, '\\');
            break;
        }
        if (arg[i] == '"') {
            out.append(backslashes * 2 + 1, '\\');
            out += '"';
        } else {
            out.append(backslashes, '\\');
            out += arg[i];
        }
    }
    out += '"';
    return out;
}

std::string windows_command_line(const std::vector<std::string>& args) {
    detail::check_args(args);
    // The runtime reads the program name up to the next quote, without escapes.
    if (args[0].find('"') != std::string::npos) throw Error({.kind = Failure::Kind::quote_in_program});
    std::string out = "\"" + args[0] + "\"";
    for (size_t i = 1; i < args.size(); ++i) {
        out += ' ';
        out += quote_windows_arg(args[i]);
    }
    return out;
}

bool is_windows_executable(std::string_view program) {
    if (program.size() < 4) return false;
    const std::string ext = text::ascii_lower(program.substr(program.size() - 4));
    return ext == ".exe" || ext == ".com";
}


}  // namespace platform::subprocess
