/*
 * Unpacks a ZIP archive held in memory in a single pass over its entries. The archive is opened
 * once; then each entry's metadata, encryption, type and name are checked before anything is
 * created for it. Its folders are made one level at a time, and a file's data is streamed into a
 * replacement that takes the target's place only on commit. Problems found on the way are thrown
 * as Error through fail or fail_entry, so the open libzip handles sit in owning pointers that
 * release them while the exception travels.
 */
#include "ffmpeg/unpack.h"

#include "ffmpeg/archive_names.h"
#include "ffmpeg/provision.h"
#include "platform/files.h"
#include "text/path.h"

#include <zip.h>

#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace ffmpeg {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& text) {
    throw Error(text);
}

// Callers pass the name as stored in the archive, not the cleaned path, so the message can be
// matched with an archive listing.
[[noreturn]] void fail_entry(const std::string& name, const std::string& why) {
    fail("FFmpeg-Archiv: Eintrag \u201E" + name + "\u201C: " + why);
}

// zip_discard drops the handle without writing anything back, and unlike zip_close it cannot fail.
// It also frees the source the archive was opened from.
struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Descends from `folder` along `parts`, creating missing folders. A part that
// exists as a link, or as something other than a folder, fails the entry:
// nothing is ever written through a link.
fs::path make_folders(const fs::path& folder, const std::vector<std::string>& parts, size_t count,
                      const std::string& entry) {
    // With the parts of "a/b/c.txt" and a count of 2 this makes a and a/b and returns the latter;
    // a count of 0 returns `folder` itself.
    fs::path current = folder;
    for (size_t i = 0; i < count; ++i) {
        current /= text::path_from_utf8(parts[i]);
        std::error_code ec;
        // symlink_status describes the link itself. Plain status would follow it and report the
        // folder behind it, so the link test below would never match.
        const fs::file_status status = fs::symlink_status(current, ec);
        if (fs::is_symlink(status)) fail_entry(entry, "der Pfad führt über eine Verknüpfung.");
        if (fs::is_directory(status)) continue;
        if (fs::exists(status)) fail_entry(entry, "\u201E" + text::path_to_utf8(current) + "\u201C ist kein Ordner.");
        // create_directory also returns false when the folder already exists, without setting an
        // error, so only a false result together with `ec` is a failure.
        if (!fs::create_directory(current, ec) && ec) {
            fail_entry(entry, "der Ordner \u201E" + text::path_to_utf8(current) + "\u201C lässt sich nicht anlegen: " + ec.message());
        }
    }
    return current;
}

// "a/b.txt" gives "a" and "b.txt". The result has at least one part, even for an empty string,
// which is what lets the caller use back() and size() - 1.
std::vector<std::string> split_parts(const std::string& relative) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        parts.push_back(relative.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// The file type sits above the permission bits of a Unix mode, so it must be masked out before
// comparing: 0120777 gives 0120000, a link, and 0100644 gives 0100000, a regular file.
constexpr unsigned UNIX_TYPE_MASK = 0170000;
constexpr unsigned UNIX_SYMLINK = 0120000;

void extract_file(zip_t* archive, zip_uint64_t index, const std::string& name, const fs::path& target,
                  unsigned mode) {
    std::error_code ec;
    // A name of its own: an archive may hold a file called as another's ".new".
    std::optional<platform::FileReplacement> out = platform::FileReplacement::begin(
        target, {.permissions = mode, .temp = platform::ReplaceOptions::Temp::unique}, ec);
    if (!out) fail_entry(name, "die Datei lässt sich nicht anlegen: " + ec.message());
    // The file handle belongs to the archive opened by the caller, and being local here it is
    // closed before that archive is discarded.
    std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(archive, index, 0));
    if (!in) fail_entry(name, std::string("nicht lesbar: ") + zip_strerror(archive));
    std::vector<char> buffer(1 << 16);
    while (true) {
        // The loop has to read until 0 and not just until the expected size: libzip compares the
        // checksum when the data ends and reports a mismatch as a negative result.
        const zip_int64_t n = zip_fread(in.get(), buffer.data(), buffer.size());
        if (n < 0) fail_entry(name, std::string("beschädigt: ") + zip_file_strerror(in.get()));
        if (n == 0) break;
        ec = out->write(std::string_view(buffer.data(), static_cast<size_t>(n)));
        if (ec) fail_entry(name, "Schreiben fehlgeschlagen: " + ec.message());
    }
    // Committing comes last, so an entry that turns out damaged halfway never replaces an existing
    // file. The rename can fail too, hence the second check.
    ec = out->commit();
    if (ec) fail_entry(name, "Schreiben fehlgeschlagen: " + ec.message());
}

}  // namespace

void unpack_zip(std::string_view bytes, const fs::path& folder, bool windows_rules) {
    // libzip reads zero bytes as an empty archive; a download is never that.
    if (bytes.empty()) fail("FFmpeg-Archiv ist leer.");
    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to free the buffer. It is not copied either, so `bytes` must stay
    // valid as long as the archive is open, here until the function returns.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (!source) {
        // The text belongs to `error`, so it is copied before zip_error_fini releases it.
        const std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        fail("FFmpeg-Archiv lässt sich nicht öffnen: " + text);
    }
    std::unique_ptr<zip_t, ZipCloser> archive(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
    if (!archive) {
        zip_source_free(source);  // still ours when the open failed
        const std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        fail("FFmpeg-Archiv ist beschädigt: " + text);
    }
    zip_error_fini(&error);

    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive.get(), index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) {
            fail(std::string("FFmpeg-Archiv ist beschädigt: ") + zip_strerror(archive.get()));
        }
        const std::string stored = st.name;
        if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
            fail_entry(stored, "verschlüsselt.");
        }

        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(archive.get(), index, 0, &opsys, &attributes) != 0) {
            fail(std::string("FFmpeg-Archiv ist beschädigt: ") + zip_strerror(archive.get()));
        }
        // Only for entries made under Unix do the upper 16 bits hold a mode: 0x81A40000 becomes
        // 0100644. Elsewhere 0 stands for "no mode recorded".
        const unsigned unix_mode = opsys == ZIP_OPSYS_UNIX ? (attributes >> 16) : 0;
        if ((unix_mode & UNIX_TYPE_MASK) == UNIX_SYMLINK) {
            fail_entry(stored, "symbolische Verknüpfungen werden nicht entpackt.");
        }

        // Decided on the stored name, because the trailing separator is the mark of a folder
        // entry.
        const bool is_folder = !stored.empty() &&
                               (stored.back() == '/' || (windows_rules && stored.back() == '\\'));
        const std::string relative = relative_entry_name(stored, windows_rules);
        if (relative.empty()) {
            if (is_folder) continue;  // names the folder itself
            fail_entry(stored, "der Name ergibt keinen Pfad.");
        }
        const std::vector<std::string> parts = split_parts(relative);
        if (is_folder) {
            make_folders(folder, parts, parts.size(), stored);
            continue;
        }
        // All parts but the last are folders; the last is the file's own name.
        const fs::path parent = make_folders(folder, parts, parts.size() - 1, stored);
        const fs::path target = parent / text::path_from_utf8(parts.back());
        std::error_code ec;
        if (fs::is_directory(fs::symlink_status(target, ec))) fail_entry(stored, "an seiner Stelle liegt ein Ordner.");

        // Only the permission bits: no set-id or sticky bits, and without a
        // Unix mode the usual read/write default.
        unsigned mode = unix_mode & 0777;
        // This also covers a Unix mode with all nine bits clear, which would leave a file its
        // owner could not open.
        if (mode == 0) mode = 0666;
        extract_file(archive.get(), index, stored, target, mode);
    }
}

}  // namespace ffmpeg
