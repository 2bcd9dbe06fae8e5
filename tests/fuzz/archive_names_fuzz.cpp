// Entry names of the FFmpeg archive under both rule sets.
//
// Contract: empty, or a relative path of parts joined by '/' where no part is
// "", "." or "..", none holds a separator and, under the Windows rules, none
// holds : < > | " ? * nor ends in a dot or a blank.

#include "ffmpeg/archive_names.h"
#include "tests/fuzz/contract.h"

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace {

void check(std::string_view stored, bool windows) {
    std::string name;
    try {
        name = ffmpeg::relative_entry_name(stored, windows);
    } catch (const std::exception&) {
        // Only memory can run out here; the names themselves never fail.
        fuzz::broken("entry name threw", stored);
    }
    if (name.empty()) return;
    std::string_view rest = name;
    for (;;) {
        const std::size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        fuzz::require(!part.empty() && part != "." && part != "..", "empty or dot part", name);
        if (windows) {
            fuzz::require(part.find_first_of("\\:<>|\"?*") == std::string_view::npos, "forbidden character", name);
            fuzz::require(part.back() != '.' && part.back() != ' ', "part ends in a dot or blank", name);
        }
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view stored(reinterpret_cast<const char*>(data), size);
    check(stored, false);
    check(stored, true);
    return 0;
}
