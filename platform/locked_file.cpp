/*
 * Keeps a lock file beside a guarded file and judges whether one already there is live or left by
 * a crash. The owner is written as text, which take_lock_file() puts in a newly made file and
 * still_ours() later compares whole. second_guard() wraps a lock it took in a LockFile, whose
 * thread refreshes the file's time until the destructor stops it and removes the file. LockedFile
 * owns that guard together with the system's handle and hands both over when moved.
 */
#include "platform/locked_file_internal.h"

#include "platform/file_errors.h"
#include "platform/files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>

namespace platform {

namespace fs = std::filesystem;
using namespace lock_detail;

// ---------------------------------------------------------------- the lock file, the second guard

namespace {

// Who holds a lock file: the computer by its name, the process by its number
// and start (so that a number used again is not taken for the old process),
// and the boot of the system.
struct Owner {
    std::string host;
    unsigned long long pid = 0;
    std::string start;
    std::string boot;
};


// Worked out once, so text_of(me()) stays the same for the life of the process; still_ours()
// relies on that.
const Owner& me() {
    static const Owner owner{host_name(), own_pid(), process_start(own_pid()), boot_id()};
    return owner;
}

// owner_of() reads these lines back in this same order, so the two must change together.
std::string text_of(const Owner& owner) {
    return "sendefang-lock 1\nhost " + owner.host + "\npid " + std::to_string(owner.pid) + "\nstart " + owner.start +
           "\nboot " + owner.boot + "\n";
}

std::optional<Owner> owner_of(const std::string& text) {
    size_t at = 0;
    // Takes the next line and returns what follows key. The position moves on even when the key
    // does not match, but the caller gives up then anyway.
    auto line = [&](std::string_view key) -> std::optional<std::string> {
        const size_t end = text.find('\n', at);
        if (end == std::string::npos) return std::nullopt;
        const std::string_view l = std::string_view(text).substr(at, end - at);
        at = end + 1;
        if (!l.starts_with(key)) return std::nullopt;
        return std::string(l.substr(key.size()));
    };
    // The first line must be exactly this: a missing line gives nullopt and a longer one, such as
    // "sendefang-lock 12", leaves "2"; both differ from "".
    if (line("sendefang-lock 1") != "") return std::nullopt;
    const auto host = line("host "), pid = line("pid "), start = line("start "), boot = line("boot ");
    // Nineteen digits at most, since even 9999999999999999999 fits in 64 bits; stoull() below can
    // then neither overflow nor meet a non-digit.
    if (!host || !pid || !start || !boot || pid->empty() || pid->size() > 19 ||
        pid->find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return Owner{*host, std::stoull(*pid), *start, *boot};
}

// The lock file's text and time; an error when it is missing (ENOENT) or no file.
std::error_code read_lock(const fs::path& path, std::string& text, fs::file_time_type& time) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec || !fs::exists(status))
        return ec && ec != std::errc::no_such_file_or_directory ? ec : std::make_error_code(std::errc::no_such_file_or_directory);
    if (!fs::is_regular_file(status))
        return std::make_error_code(fs::is_directory(status) ? std::errc::is_a_directory : std::errc::invalid_argument);
    time = fs::last_write_time(path, ec);
    if (ec) return ec;
    // Cleared first, so that a failed opening that sets no errno is reported as EIO and not as
    // some older error.
    errno = 0;
    const File f = open_file(path, FileMode::read);
    if (!f) return {errno != 0 ? errno : EIO, std::generic_category()};
    text.assign(4096, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), f.get()));
    if (std::ferror(f.get())) return {EIO, std::generic_category()};
    return {};
}

// Whether the lock file still guards a window at work.
bool is_live(const std::string& text, fs::file_time_type time) {
    // A time in the future gives a negative age and counts as fresh.
    const bool fresh = fs::file_time_type::clock::now() - time < kForeignLockLifetime;
    const std::optional<Owner> owner = owner_of(text);
    // Half written, or of another computer: only its age tells.
    if (!owner || owner->host.empty() || owner->host != me().host) return fresh;
    // After a restart the old process is gone, even if its number is in use again. An unknown boot
    // on either side proves nothing, so the process is asked instead.
    if (!owner->boot.empty() && !me().boot.empty() && !same_boot(owner->boot, me().boot)) return false;
    return process_alive(owner->pid, owner->start);
}

std::string random_suffix() {
    std::random_device random;
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%08x", static_cast<unsigned>(random()));
    return suffix;
}

enum class Taken { yes, held, failed };

// Each round tries to make the file, then judges the one in its way. A file that vanishes between
// two steps starts a new round; a stale one is moved aside and removed, and the next round
// competes for the free name like any other window.
Taken take_lock_file(const fs::path& lock, const std::string& text, std::error_code& error) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::error_code ec = create_exclusive(lock, text);
        if (!ec) return Taken::yes;
        // (Windows refuses a folder of that name as access denied.)
        std::error_code exists_ec;
        // The name is looked at without following links, so a link that leads nowhere still counts
        // as something in the way.
        if (ec != std::errc::file_exists && !fs::exists(fs::symlink_status(lock, exists_ec))) {
            error = ec;
            return Taken::failed;
        }
        std::string seen;
        fs::file_time_type time;
        ec = read_lock(lock, seen, time);
        if (ec == std::errc::no_such_file_or_directory) continue;
        if (ec) {
            error = ec;
            return Taken::failed;
        }
        if (is_live(seen, time)) return Taken::held;
        // Left by a crash. Moved aside first under a name of its own, so that
        // of two windows that found it only one removes it, and one made
        // meanwhile by a third goes back.
        fs::path aside = lock;
        aside += random_suffix();
        ec = move_aside(lock, aside);
        if (ec == std::errc::no_such_file_or_directory) continue;
        if (ec) {
            error = ec;
            return Taken::failed;
        }
        std::string moved;
        fs::file_time_type moved_time;
        // The same text and time mean this is the file judged stale above. Any difference means a
        // new owner made or refreshed it in between.
        if (!read_lock(aside, moved, moved_time) && (moved != seen || moved_time != time)) {
            put_back(aside, lock);
            return Taken::held;
        }
        remove_quietly(aside);
    }
    // Five rounds without a result, for example when the name is a link that leads nowhere: it can
    // neither be created nor read.
    error = std::make_error_code(std::errc::device_or_resource_busy);
    return Taken::failed;
}

// A file that cannot be read counts as not ours, so it is neither refreshed nor removed. The time
// is not compared, as the heartbeat changes it.
bool still_ours(const fs::path& lock, const std::string& text) {
    std::string now;
    fs::file_time_type time;
    return !read_lock(lock, now, time) && now == text;
}

}  // namespace

// The thread starts here and uses the mutex, the condition and _stop at once, so _thread must stay
// the last member declared.
LockedFile::LockFile::LockFile(fs::path path, std::string text, std::chrono::milliseconds heartbeat)
    : _path(std::move(path)), _text(std::move(text)), _thread([this, heartbeat] { beat(heartbeat); }) {}

LockedFile::LockFile::~LockFile() {
    {
        // Set under the mutex, so that beat() cannot miss it between its test and its wait. The
        // join then makes sure no refresh runs during the removal below.
        std::lock_guard lock(_mutex);
        _stop = true;
    }
    _wake.notify_all();
    _thread.join();
    // Taken for stale by another window meanwhile, it is that window's now.
    if (still_ours(_path, _text)) remove_quietly(_path);
}

void LockedFile::LockFile::beat(std::chrono::milliseconds heartbeat) {
    std::unique_lock lock(_mutex);
    // wait_for() gives false when the time runs out and true once _stop is set. At the default 60
    // seconds about ten beats fit into the 10 minutes after which another computer takes the lock
    // for stale.
    while (!_wake.wait_for(lock, heartbeat, [this] { return _stop; })) {
        if (still_ours(_path, _text)) touch(_path);
    }
}

std::unique_ptr<LockedFile::LockFile> lock_detail::second_guard(const fs::path& path, const LockOptions& options,
                                                                bool system_refused, bool& held,
                                                                std::error_code& error) {
    const fs::path lock = lock_file_of(path);
    const std::string text = text_of(me());
    // Exactly one outcome reaches the caller: a guard, held set to true, or null with error filled
    // in by take_lock_file().
    switch (take_lock_file(lock, text, error)) {
        case Taken::yes: return std::make_unique<LockedFile::LockFile>(lock, text, options.heartbeat);
        case Taken::held: held = true; break;
        case Taken::failed:
            if (system_refused && file_fault(error) == FileFault::other)
                error = std::make_error_code(std::errc::no_lock_available);
            break;
    }
    return nullptr;
}

// Files that differ only in their extension share one lock file.
fs::path lock_file_of(const fs::path& path) {
    fs::path lock = path;
    lock.replace_extension(".lock");
    return lock;
}

// Takes the lock as any owner would, which clears a stale one, and lets the LockFile's destructor
// remove it on return. Where there was none, one is made and removed again, so the folder must be
// writable.
bool clear_stale_lock(const fs::path& lock, const LockOptions& options) {
    std::error_code error;
    const std::string text = text_of(me());
    if (take_lock_file(lock, text, error) != Taken::yes) return false;
    LockedFile::LockFile taken(lock, text, options.heartbeat);
    return true;
}

LockedFile::LockedFile(fs::path path, Handle handle, std::unique_ptr<LockFile> lock)
    : _path(std::move(path)), _handle(handle), _lock(std::move(lock)) {}

LockedFile::~LockedFile() { close(); }

LockedFile::LockedFile(LockedFile&& other) noexcept
    : _path(std::move(other._path)), _handle(other._handle), _lock(std::move(other._lock)) {
    // The emptied object's destructor must not close the handle that now belongs to this one.
    other._handle = kNoHandle;
}

LockedFile& LockedFile::operator=(LockedFile&& other) noexcept {
    if (this != &other) {
        // Lets go of this object's own file first; its handle would otherwise be overwritten and
        // stay open.
        close();
        _path = std::move(other._path);
        _handle = other._handle;
        _lock = std::move(other._lock);
        other._handle = kNoHandle;
    }
    return *this;
}

// "t1000" and "t1008" are one boot, "t1000" and "t1011" are two. An empty text matches nothing,
// not even another empty one, so is_live() checks for that before it calls.
bool same_boot(std::string_view a, std::string_view b) {
    if (a.empty() || b.empty()) return false;
    if (a.starts_with('t') && b.starts_with('t')) {
        const long long x = std::atoll(std::string(a.substr(1)).c_str());
        const long long y = std::atoll(std::string(b.substr(1)).c_str());
        return x - y <= 10 && y - x <= 10;
    }
    return a == b;
}

}  // namespace platform
