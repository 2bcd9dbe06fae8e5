#include "ffmpeg/probe.h"

#include "platform/files.h"
#include "platform/subprocess.h"
#include "text/path.h"

#include <cctype>
#include <cstdio>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace ffmpeg {

namespace fs = std::filesystem;
using text::path_to_utf8;

namespace {

bool same_key(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string read_all(const fs::path& path) {
    const platform::File f = platform::open_file(path, platform::FileMode::read);
    std::string data;
    if (!f) return data;
    char buffer[16384];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f.get())) > 0) data.append(buffer, n);
    return data;
}

// A name of its own in the temporary folder: ffmpeg writes only to files.
fs::path metadata_file() {
    std::random_device random;
    std::string name = "sendefang-probe-";
    for (int i = 0; i < 4; ++i) {
        char part[9];
        std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(random()));
        name += part;
    }
    std::error_code ec;
    const fs::path folder = fs::temp_directory_path(ec);
    return ec ? fs::path() : folder / (name + ".txt");
}

}  // namespace

std::optional<std::string> ffmetadata_value(std::string_view text, std::string_view key) {
    constexpr std::string_view header = ";FFMETADATA1";
    if (!text.starts_with(header)) return std::nullopt;
    size_t i = text.find('\n');
    if (i == std::string_view::npos) return std::nullopt;
    ++i;
    while (i < text.size()) {
        // A section ([CHAPTER], [STREAM]) ends the global part; comments are skipped.
        if (text[i] == '[') break;
        if (text[i] == ';' || text[i] == '#') {
            i = text.find('\n', i);
            if (i == std::string_view::npos) break;
            ++i;
            continue;
        }
        std::string name, value;
        std::string* into = &name;
        for (; i < text.size() && text[i] != '\n'; ++i) {
            if (text[i] == '\\' && i + 1 < text.size())
                *into += text[++i];  // an escaped '=', ';', '#', '\' or line end
            else if (text[i] == '=' && into == &name)
                into = &value;
            else
                *into += text[i];
        }
        ++i;  // past the line end
        if (into == &value && same_key(name, key)) return value;
    }
    return std::nullopt;
}

std::optional<double> duration_of(std::string_view error_output) {
    // The input's own line: two blanks deep, where no metadata value can start a line.
    constexpr std::string_view line = "\n  Duration: ";
    size_t at = line.size() - 1;
    if (!error_output.starts_with(line.substr(1))) {
        at = error_output.find(line);
        if (at == std::string_view::npos) return std::nullopt;
        at += line.size();
    }
    const std::string rest(error_output.substr(at, 32));
    unsigned hours = 0, minutes = 0;
    double seconds = 0;
    char after = 0;
    if (std::sscanf(rest.c_str(), "%u:%2u:%lf%c", &hours, &minutes, &seconds, &after) != 4 ||
        after != ',' || minutes > 59 || seconds < 0 || seconds >= 60)
        return std::nullopt;
    return hours * 3600.0 + minutes * 60.0 + seconds;
}

std::optional<double> last_report_time(std::string_view error_output) {
    // The last line that starts with "size=" (a tag's value is indented);
    // ffmpeg ends its reports with a carriage return or a line feed.
    for (size_t end = error_output.size(); end > 0;) {
        const size_t before = error_output.find_last_of("\r\n", end - 1);
        const size_t start = before == std::string_view::npos ? 0 : before + 1;
        const std::string_view line = error_output.substr(start, end - start);
        if (line.starts_with("size=")) {
            const size_t time = line.find(" time=");
            if (time == std::string_view::npos) return std::nullopt;
            const std::string rest(line.substr(time + 6, 32));
            unsigned hours = 0, minutes = 0;
            double seconds = 0;
            if (std::sscanf(rest.c_str(), "%u:%2u:%lf", &hours, &minutes, &seconds) != 3 || minutes > 59 ||
                seconds < 0 || seconds >= 60)
                return std::nullopt;
            return hours * 3600.0 + minutes * 60.0 + seconds;
        }
        if (start == 0) break;
        end = start - 1;
    }
    return std::nullopt;
}

std::optional<double> measured_duration(const fs::path& ffmpeg, const fs::path& file) {
    // The packets copied to nowhere: nothing is decoded, so an hour takes a moment.
    const std::vector<std::string> args = {path_to_utf8(ffmpeg), "-nostdin", "-hide_banner", "-nostats",
                                           "-protocol_whitelist", "file", "-i", "file:" + path_to_utf8(file),
                                           "-map", "0:a:0", "-c", "copy", "-f", "null", "-"};
    try {
        platform::subprocess::Process process(ffmpeg, args);
        if (process.wait() != 0) return std::nullopt;
        return last_report_time(process.error_output());
    } catch (const platform::subprocess::Error&) {
        return std::nullopt;
    }
}

Probe probe(const fs::path& ffmpeg, const fs::path& file) {
    const fs::path metadata = metadata_file();
    if (metadata.empty()) return {};
    // Tags of the file and of its audio stream (where Ogg keeps them) in one
    // metadata file; the description of the input, with its length, on stderr.
    const std::vector<std::string> args = {path_to_utf8(ffmpeg), "-nostdin", "-hide_banner", "-nostats",
                                           "-protocol_whitelist", "file,pipe", "-i", "file:" + path_to_utf8(file),
                                           "-map_metadata", "0:s:a:0", "-map_metadata", "0", "-f", "ffmetadata", "-y",
                                           "file:" + path_to_utf8(metadata)};
    Probe result;
    try {
        platform::subprocess::Process process(ffmpeg, args);
        if (process.wait() == 0) {
            result.comment = ffmetadata_value(read_all(metadata), "comment").value_or("");
            result.duration_seconds = duration_of(process.error_output());
        }
    } catch (const platform::subprocess::Error&) {
    }
    platform::remove_quietly(metadata);
    return result;
}

}  // namespace ffmpeg
