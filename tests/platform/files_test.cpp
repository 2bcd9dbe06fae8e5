// Files by path: writing over and appending to a hidden file (which Windows
// guards), flushing to the disk, the errno a Windows error is told by,
// renames that wait out a program holding the file and tell the system's
// reason, files replaced whole, and locks between processes.
#include "platform/files.h"
#include "platform/locked_file.h"

#include "messages/file_text.h"
#include "platform/file_errors.h"
#include "platform/subprocess.h"
#include "tests/platform/small_disk.h"
#include "tests/support/temp_dir.h"
#include "text/path.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include "tests/platform/windows_helpers.h"
#else
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#endif

namespace {

namespace fs = std::filesystem;
using platform::FileMode;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool write(const platform::File& f, const std::string& text) {
    return f && std::fwrite(text.data(), 1, text.size(), f.get()) == text.size();
}

TEST(Files, AHiddenFileIsWrittenOverAndAppendedTo) {
    test_support::TempDir dir;
    const fs::path file = dir.path / ".sendefang-0123456789abcdef.part";
    for (const bool hidden : {false, true}) {
        SCOPED_TRACE(hidden ? "hidden" : "plain");
        ASSERT_TRUE(write(platform::open_file(file, FileMode::write), "erste Fassung, lang"));
        if (hidden) platform::hide_file(file);
        {
            const platform::File f = platform::open_file(file, FileMode::write);
            ASSERT_TRUE(f) << messages::errno_text(errno);
            ASSERT_TRUE(write(f, "neu"));
            // Unbuffered: readable before it is closed.
            EXPECT_EQ(read_all(file), "neu");
        }
        ASSERT_TRUE(write(platform::open_file(file, FileMode::append), " und mehr"));
        EXPECT_EQ(read_all(file), "neu und mehr");
        // A reader beside the writer, as the conversion reads the growing part.
        const platform::File reader = platform::open_file(file, FileMode::read);
        ASSERT_TRUE(reader);
        ASSERT_TRUE(write(platform::open_file(file, FileMode::append), "!"));
        EXPECT_EQ(read_all(file), "neu und mehr!");
    }
    errno = 0;
    EXPECT_FALSE(platform::open_file(dir.path / "no" / "such", FileMode::write));
    EXPECT_EQ(errno, ENOENT);
}

TEST(Files, FlushingToTheDiskNeedsTheFile) {
    test_support::TempDir dir;
    const fs::path file = dir.path / "a.out";
    ASSERT_TRUE(write(platform::open_file(file, FileMode::write), "Inhalt"));
    EXPECT_FALSE(platform::flush_to_disk(file));
    EXPECT_EQ(read_all(file), "Inhalt");
    EXPECT_TRUE(platform::flush_to_disk(dir.path / "missing.out"));
}

TEST(Files, WindowsErrorsAreToldAsTheCLibrarysNumbers) {
    const struct {
        unsigned long error;
        int expected;
    } cases[] = {{2, ENOENT},   {3, ENOENT},  {5, EACCES},        {17, EXDEV},  {19, EROFS},   {32, EBUSY},
                 {33, EBUSY},   {80, EEXIST}, {183, EEXIST},      {112, ENOSPC}, {39, ENOSPC}, {145, ENOTEMPTY},
                 {206, ENAMETOOLONG}, {1, EIO}};
    for (const auto& c : cases) EXPECT_EQ(platform::errno_of_windows_error(c.error), c.expected) << c.error;
    // So the user reads the German sentence for them.
    EXPECT_EQ(messages::errno_text(platform::errno_of_windows_error(112)).rfind("Auf dem Laufwerk ist kein Platz mehr", 0), 0u);
}

using namespace std::chrono_literals;

// The C library's number for what a file operation reported, on either system.
int errno_of(const std::error_code& ec) {
#ifdef _WIN32
    if (ec.category() == std::system_category()) return platform::errno_of_windows_error(ec.value());
#endif
    return ec.value();
}

void put(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

TEST(Files, ARenameReplacesTheTargetOrTellsWhy) {
    test_support::TempDir dir;
    put(dir.path / "neu.out", "neu");
    put(dir.path / "Folge.mp3", "alt");
    EXPECT_FALSE(platform::rename_file(dir.path / "neu.out", dir.path / "Folge.mp3"));
    EXPECT_EQ(read_all(dir.path / "Folge.mp3"), "neu");
    EXPECT_FALSE(fs::exists(dir.path / "neu.out"));

    const std::error_code missing = platform::rename_file(dir.path / "neu.out", dir.path / "Folge.mp3");
    EXPECT_EQ(errno_of(missing), ENOENT) << missing.message();
    EXPECT_EQ(read_all(dir.path / "Folge.mp3"), "neu");
}

// The episode's final name: never over another file, in whatever letter
// case the folder compares names (Windows and Wine fold it on any folder).
TEST(Files, ARenameToANewNameNeverReplaces) {
    test_support::TempDir dir;
    put(dir.path / "neu.out", "neu");
    put(dir.path / "Der Tag.mp3", "alt");
    std::vector<std::string> taken = {"Der Tag.mp3"};
    if (platform::name_case(dir.path) == platform::NameCase::folded) taken.push_back("Der TAG.mp3");
    for (const std::string& name : taken) {
        const std::error_code ec = platform::rename_new(dir.path / "neu.out", dir.path / name);
        EXPECT_EQ(ec, std::errc::file_exists) << name << ": " << ec.message();
        EXPECT_EQ(read_all(dir.path / "Der Tag.mp3"), "alt");
        EXPECT_EQ(read_all(dir.path / "neu.out"), "neu");
    }
    EXPECT_FALSE(platform::rename_new(dir.path / "neu.out", dir.path / "Der TAG (2).mp3"));
    EXPECT_EQ(read_all(dir.path / "Der TAG (2).mp3"), "neu");
    EXPECT_FALSE(fs::exists(dir.path / "neu.out"));
    EXPECT_NE(platform::rename_new(dir.path / "neu.out", dir.path / "Folge.mp3"), std::error_code());
    EXPECT_FALSE(fs::exists(dir.path / "Folge.mp3"));
}

// Whether a folder takes names in other letter case for one file, as the
// file system answers; the probe leaves nothing behind.
TEST(Files, AFolderTellsWhetherItFoldsLetterCase) {
    test_support::TempDir dir;
    put(dir.path / "Probe", "x");
    const bool folds = fs::exists(dir.path / "PROBE");
#ifdef _WIN32
    EXPECT_TRUE(folds) << "Wine folds case on any folder";
#endif
    EXPECT_EQ(platform::name_case(dir.path), folds ? platform::NameCase::folded : platform::NameCase::exact);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path)) left.push_back(text::path_to_utf8(e.path().filename()));
    EXPECT_EQ(left, std::vector<std::string>{"Probe"});
#ifndef _WIN32
    // A folder where no file can be made counts as heeding case.
    EXPECT_EQ(platform::name_case(dir.path / "fehlt"), platform::NameCase::exact);
#endif
}

#ifndef _WIN32
// A folder nobody may write into: by its mode, and for root, who passes over
// modes, by the immutable flag (ext4 and most others keep it).
class UnwritableFolder {
public:
    explicit UnwritableFolder(const fs::path& folder) : folder_(folder) {
        if (::geteuid() != 0) {
            fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec);
            return;
        }
        immutable_ = set_immutable(true);
        if (!immutable_) unavailable = "root, and the file system keeps no immutable flag";
    }
    ~UnwritableFolder() {
        if (immutable_) set_immutable(false);
        fs::permissions(folder_, fs::perms::owner_all);
    }
    std::string unavailable;

private:
    bool set_immutable(bool on) {
        const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        return ok;
    }
    fs::path folder_;
    bool immutable_ = false;
};

TEST(Files, ARenameIntoAnUnwritableFolderTellsTheSystemsReason) {
    test_support::TempDir dir;
    fs::create_directory(dir.path / "fest");
    put(dir.path / "neu.out", "neu");
    const UnwritableFolder unwritable(dir.path / "fest");
    if (!unwritable.unavailable.empty()) GTEST_SKIP() << unwritable.unavailable;
    const std::error_code ec = platform::rename_file(dir.path / "neu.out", dir.path / "fest" / "Folge.mp3");
    EXPECT_EQ(ec.category(), std::generic_category());
    EXPECT_EQ(platform::file_fault(ec), platform::FileFault::permission) << ec.message();
    EXPECT_THAT(messages::file_error_text(ec), testing::StartsWith("Keine Berechtigung ("));
    EXPECT_TRUE(fs::exists(dir.path / "neu.out"));
}
#endif

// The rule for a file another program holds, as Windows reports it:
// waited out for about two seconds, other faults at once.
TEST(Files, ARenameWaitsWhileAnotherProgramHoldsTheFile) {
    constexpr unsigned long ok = 0, denied = 5, sharing = 32, locked = 33, not_found = 2;
    const struct {
        const char* what;
        std::vector<unsigned long> errors;  // of each attempt; the last one repeats
        bool target_held;
        unsigned long result;
        size_t attempts;
        std::chrono::milliseconds paused;
    } cases[] = {
        {"at once", {ok}, false, ok, 1, 0ms},
        {"a scanner lets go", {sharing, sharing, ok}, false, ok, 3, 150ms},
        {"a lock on a range", {locked, ok}, false, ok, 2, 50ms},
        {"the target held: denied", {denied, denied, ok}, true, ok, 3, 150ms},
        {"denied for good: no right", {denied}, false, denied, 1, 0ms},
        {"no such file", {not_found}, true, not_found, 1, 0ms},
        {"held, then another fault", {sharing, not_found}, false, not_found, 2, 50ms},
        {"held throughout", {sharing}, false, sharing, 8, 2000ms},
        {"the target held throughout: told as held", {denied}, true, sharing, 8, 2000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        size_t attempts = 0;
        std::chrono::milliseconds paused{0};
        const unsigned long result = platform::retry_while_held(
            [&] { return c.errors[std::min(attempts++, c.errors.size() - 1)]; }, [&] { return c.target_held; },
            [&](std::chrono::milliseconds ms) { paused += ms; });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(attempts, c.attempts);
        EXPECT_EQ(paused, c.paused);
    }
}

#ifdef _WIN32
using windows_test::HeldFile;

TEST(FilesOnWindows, ARenameWaitsForAHeldFileAndTellsWhyItGaveUp) {
    windows_test::TempDir dir;
    const fs::path out = dir.path / ".sendefang-0123456789abcdef.out";
    const fs::path target = dir.path / windows_test::from_utf8("Größe – Folge 1.mp3");
    for (const bool source_held : {false, true}) {
        SCOPED_TRACE(source_held ? "the source held" : "the target held");
        put(out, "neu");
        put(target, "alt");
        const auto start = std::chrono::steady_clock::now();
        {
            HeldFile held(source_held ? out : target);
            ASSERT_TRUE(held.held());
            held.release_after(300ms);
            const std::error_code ec = platform::rename_file(out, target);
            EXPECT_FALSE(ec) << messages::file_error_text(ec);
        }
        EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
        EXPECT_EQ(read_all(target), "neu");
        EXPECT_FALSE(fs::exists(out));
    }

    put(out, "neu");
    put(target, "alt");
    const HeldFile held(target);
    ASSERT_TRUE(held.held());
    const auto start = std::chrono::steady_clock::now();
    const std::error_code ec = platform::rename_file(out, target);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(ec);
    EXPECT_EQ(ec.category(), std::system_category());
    EXPECT_EQ(platform::file_fault(ec), platform::FileFault::in_use) << ec.value() << " " << ec.message();
    EXPECT_THAT(messages::file_error_text(ec),
                testing::StartsWith("Die Datei wird gerade von einem anderen Programm benutzt ("));
    EXPECT_NE(platform::errno_of_windows_error(ec.value()), EIO);
    EXPECT_GE(took, 1500ms);
    EXPECT_LT(took, 5000ms);
    EXPECT_EQ(read_all(target), "alt");
    EXPECT_EQ(read_all(out), "neu");
}
#endif

bool is_hidden(const fs::path& file) {
#ifdef _WIN32
    const DWORD attributes = GetFileAttributesW(file.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_HIDDEN);
#else
    return file.filename().string().starts_with(".");
#endif
}

TEST(Files, AFileIsReplacedWhole) {
    test_support::TempDir dir;
    const fs::path info = dir.path / ".sendefang-0123456789abcdef.info";
    EXPECT_FALSE(platform::write_file_atomically(info, "erste Fassung, lang", true));
    EXPECT_EQ(read_all(info), "erste Fassung, lang");
    EXPECT_TRUE(is_hidden(info));
    // Over the hidden file it was (which Windows guards).
    EXPECT_FALSE(platform::write_file_atomically(info, "neu", true));
    EXPECT_EQ(read_all(info), "neu");
    EXPECT_TRUE(is_hidden(info));
    const fs::path plain = dir.path / "Sendefang-config.ini";
    EXPECT_FALSE(platform::write_file_atomically(plain, "[x]\n", false));
    EXPECT_EQ(read_all(plain), "[x]\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 2) << "a new file stayed";

    const std::error_code ec = platform::write_file_atomically(dir.path / "fehlt" / "x.info", "x", false);
    EXPECT_EQ(errno_of(ec), ENOENT) << ec.message();
    EXPECT_FALSE(fs::exists(dir.path / "fehlt"));
}

// Written in pieces, a file appears whole at commit(); dropped before, the old
// one stays and nothing is left beside it. Both kinds of temporary name.
TEST(Files, AReplacementAppearsOnlyWhenCommitted) {
    using Temp = platform::ReplaceOptions::Temp;
    for (const Temp temp : {Temp::beside, Temp::unique}) {
        SCOPED_TRACE(temp == Temp::beside ? "beside" : "unique");
        test_support::TempDir dir;
        const fs::path target = dir.path / "Sendefang-config.ini";
        put(target, "alt");
        for (const bool commit : {false, true}) {
            std::error_code ec;
            std::optional<platform::FileReplacement> file = platform::FileReplacement::begin(target, {.temp = temp}, ec);
            ASSERT_TRUE(file) << ec.message();
            EXPECT_FALSE(file->write("[x]\n"));
            EXPECT_FALSE(file->write("a=1\n"));
            EXPECT_EQ(read_all(target), "alt");
            if (commit) {
                EXPECT_FALSE(file->commit());
            }
            file.reset();
            EXPECT_EQ(read_all(target), commit ? "[x]\na=1\n" : "alt");
            EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1)
                << "a new file stayed";
        }
    }
}

// What does not fit leaves the old file as it was, and nothing beside it.
TEST(Files, AFileThatDoesNotFitLeavesTheOldOneWhole) {
    const test_support::SmallDisk disk;
    if (!disk.unavailable.empty()) GTEST_SKIP() << disk.unavailable;
    const fs::path info = disk.path / ".sendefang-0123456789abcdef.info";
    ASSERT_FALSE(platform::write_file_atomically(info, "alt", true));
    {
        std::ofstream filler(disk.path / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), block.size()) && filler.flush()) {
        }
    }
    const std::error_code ec = platform::write_file_atomically(info, std::string(64 * 1024, 'n'), true);
    EXPECT_EQ(platform::file_fault(ec), platform::FileFault::no_space) << ec.message();
    EXPECT_EQ(read_all(info), "alt");
    EXPECT_FALSE(fs::exists(disk.path / ".sendefang-0123456789abcdef.info.new"));
}

fs::path lock_holder() {
#ifdef _WIN32
    return windows_test::own_folder() / "lock_holder.exe";
#else
    return LOCK_HOLDER;
#endif
}

std::vector<std::string> holder_args(std::initializer_list<fs::path> args) {
    std::vector<std::string> all = {text::path_to_utf8(lock_holder())};
    for (const fs::path& a : args) all.push_back(text::path_to_utf8(a));
    return all;
}

// The status the holder wrote, once it is there.
// The holder makes the file before it writes to it: an empty one is not read yet.
std::string status_of(const fs::path& status) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::string text;
    while ((text = fs::exists(status) ? read_all(status) : "").empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    return text;
}

// The lock as a job takes it: the file made if missing; `held` when another has it.
std::optional<platform::LockedFile> try_lock_with(const fs::path& path, platform::SystemLock system,
                                                  bool* held = nullptr, std::error_code* why = nullptr) {
    bool is_held = false;
    std::error_code ec;
    std::optional<platform::LockedFile> lock =
        platform::LockedFile::open(path, platform::LockedFile::Open::create, is_held, ec, {system});
    if (held) *held = is_held;
    if (why) *why = ec;
    return lock;
}

std::optional<platform::LockedFile> try_lock(const fs::path& path, bool* held = nullptr,
                                             std::error_code* why = nullptr) {
    return try_lock_with(path, platform::SystemLock::used, held, why);
}

TEST(FileLocks, TheLockedFileIsWrittenThroughTheLock) {
    test_support::TempDir dir;
    const fs::path part = dir.path / ".sendefang-0123456789abcdef.part";
    {
        std::optional<platform::LockedFile> lock = try_lock(part);
        ASSERT_TRUE(lock);
        EXPECT_TRUE(fs::exists(part));
        EXPECT_EQ(lock->size(), 0u);
        ASSERT_FALSE(lock->append("erste Bytes"));
        // There for a reader at once.
        EXPECT_EQ(read_all(part), "erste Bytes");
        EXPECT_FALSE(lock->truncate(5));
        EXPECT_EQ(lock->size(), 5u);
        ASSERT_FALSE(lock->append("-mehr"));
        EXPECT_EQ(read_all(part), "erste-mehr");
        EXPECT_FALSE(lock->flush());
        // A reader beside the writer, as the conversion reads the growing part.
        const platform::File reader = platform::open_file(part, FileMode::read);
        ASSERT_TRUE(reader) << messages::errno_text(errno);
        ASSERT_FALSE(lock->append("!"));
        EXPECT_EQ(read_all(part), "erste-mehr!");
        // And through the lock's own handle.
        std::string head;
        EXPECT_FALSE(lock->read(0, 5, head));
        EXPECT_EQ(head, "erste");
        EXPECT_FALSE(lock->truncate(0));
        EXPECT_EQ(read_all(part), "");
        ASSERT_FALSE(lock->append("von vorn"));
    }
    // What was written stays.
    std::optional<platform::LockedFile> again = try_lock(part);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), 8u);
    std::string head;
    EXPECT_FALSE(again->read(0, 4, head));
    EXPECT_EQ(head, "von ");
    // Removed through the lock, it is gone and free.
    again->remove();
    EXPECT_FALSE(fs::exists(part));

    bool held = true;
    std::error_code why;
    EXPECT_FALSE(try_lock(dir.path / "fehlt" / "x.part", &held, &why));
    EXPECT_FALSE(held);
    EXPECT_EQ(errno_of(why), ENOENT) << why.message();
    // Only an existing file is opened when the caller asks so.
    EXPECT_FALSE(platform::LockedFile::open(dir.path / "nie.part", platform::LockedFile::Open::existing, held, why));
    EXPECT_FALSE(fs::exists(dir.path / "nie.part"));
}

TEST(FileLocks, OneHolderInThisProcess) {
    test_support::TempDir dir;
    const fs::path part = dir.path / "a.part";
    std::optional<platform::LockedFile> first = try_lock(part);
    ASSERT_TRUE(first);
    bool held = false;
    EXPECT_FALSE(try_lock(part, &held));
    EXPECT_TRUE(held);
    EXPECT_TRUE(platform::locked_elsewhere(part));
    // Moved, the lock goes along.
    platform::LockedFile moved = std::move(*first);
    first.reset();
    EXPECT_FALSE(try_lock(part));
    ASSERT_FALSE(moved.append("x"));
    moved = std::move(*try_lock(dir.path / "b.part"));
    // The old lock ended with the assignment.
    EXPECT_FALSE(platform::locked_elsewhere(part));
    EXPECT_TRUE(try_lock(part));
    EXPECT_FALSE(try_lock(dir.path / "b.part"));
    EXPECT_EQ(read_all(part), "x");
}

TEST(FileLocks, HeldAgainstAnotherProcessUntilItDies) {
    test_support::TempDir dir;
    const fs::path part = dir.path / ".sendefang-0123456789abcdef.part";
    {
        platform::subprocess::Process holder(lock_holder(), holder_args({"hold", part, dir.path / "status", "60000"}));
        ASSERT_EQ(status_of(dir.path / "status"), "locked");
        bool held = false;
        EXPECT_FALSE(try_lock(part, &held));
        EXPECT_TRUE(held);
        EXPECT_TRUE(platform::locked_elsewhere(part));
        // Killed, as when the program is ended or the power fails: the system lets go.
        holder.kill();
        holder.wait();
    }
    EXPECT_FALSE(platform::locked_elsewhere(part));
    std::optional<platform::LockedFile> lock = try_lock(part);
    ASSERT_TRUE(lock);

    // And the other way round.
    ASSERT_FALSE(lock->append("Inhalt"));
    {
        platform::subprocess::Process other(lock_holder(), holder_args({"hold", part, dir.path / "status2", "0"}));
        EXPECT_EQ(other.wait(), 3) << other.error_output();
        EXPECT_EQ(read_all(dir.path / "status2"), "busy");
    }
    // Another program still reads it, as ffmpeg reads a part.
    {
        platform::subprocess::Process reader(lock_holder(), holder_args({"read", part, dir.path / "copy"}));
        EXPECT_EQ(reader.wait(), 0) << reader.error_output();
        EXPECT_EQ(read_all(dir.path / "copy"), "Inhalt");
    }
}

// A child started while the lock is held does not keep it once it is
// released. Started by the C library (popen), which hands on whatever is
// not closed on exec; the program's own Process passes on nothing anyway.
TEST(FileLocks, AChildProcessDoesNotInheritTheLock) {
    test_support::TempDir dir;
    const fs::path part = dir.path / "a.part";
    std::optional<platform::LockedFile> lock = try_lock(part);
    ASSERT_TRUE(lock);
#ifdef _WIN32
    std::FILE* child = _wpopen((L"\"" + lock_holder().wstring() + L"\" sleep 1500").c_str(), L"r");
#else
    std::FILE* child = ::popen(("'" + lock_holder().string() + "' sleep 1500").c_str(), "r");
#endif
    ASSERT_TRUE(child);
    std::this_thread::sleep_for(200ms);
    lock.reset();
    EXPECT_TRUE(try_lock(part)) << "the child holds the lock";
#ifdef _WIN32
    _pclose(child);
#else
    ::pclose(child);
#endif
}

// ---------------------------------------------------------------- the lock file beside the locked one

// Where the system refuses its lock (a share without its lock service), the
// lock file keeps a second window out, in this process and in another; only
// where no lock file can be made either is it a folder without locks.
TEST(FileLocks, WhereTheSystemRefusesItsLockTheLockFileGuards) {
    test_support::TempDir dir;
    const fs::path part = dir.path / ".sendefang-0123456789abcdef.part";
    const fs::path lock = dir.path / ".sendefang-0123456789abcdef.lock";
    EXPECT_EQ(platform::lock_file_of(part), lock);
    {
        std::error_code why;
        std::optional<platform::LockedFile> first = try_lock_with(part, platform::SystemLock::refused, nullptr, &why);
        ASSERT_TRUE(first) << why.message();
        ASSERT_FALSE(first->append("Inhalt"));
        EXPECT_THAT(read_all(lock), testing::StartsWith("sendefang-lock 1\nhost "));
        bool held = false;
        EXPECT_FALSE(try_lock_with(part, platform::SystemLock::refused, &held));
        EXPECT_TRUE(held);
        platform::subprocess::Process other(
            lock_holder(), holder_args({"hold", part, dir.path / "status", "0", "refused"}));
        EXPECT_EQ(other.wait(), 3) << other.error_output();
        EXPECT_EQ(read_all(dir.path / "status"), "busy");
    }
    EXPECT_FALSE(fs::exists(lock)) << "the lock file outlived its lock";
    EXPECT_EQ(read_all(part), "Inhalt");

    // Something else under the lock file's name: no guard at all.
    fs::create_directory(lock);
    struct Case {
        platform::SystemLock system;
        bool no_locks;
    } cases[] = {{platform::SystemLock::refused, true}, {platform::SystemLock::used, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.no_locks ? "refused" : "used");
        bool held = true;
        std::error_code why;
        EXPECT_FALSE(try_lock_with(part, c.system, &held, &why));
        EXPECT_FALSE(held);
        EXPECT_TRUE(why);
        EXPECT_EQ(why == std::errc::no_lock_available, c.no_locks) << why.message();
    }
    EXPECT_EQ(read_all(part), "Inhalt");
}

#ifdef __linux__
// lock_holder with the kernel answering every flock() with ENOLCK, as on a
// share without its lock service (a seccomp filter, kept across exec).
pid_t start_without_flock(const std::vector<std::string>& args) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_flock, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOLCK),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        ::_exit(126);
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
}

int exit_code(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The same with the system's own refusal: two processes whose every flock()
// fails keep each other out by the lock file, with no stand-in in the program.
TEST(FileLocks, WhereTheKernelRefusesFlockTwoProcessesKeepEachOtherOut) {
    test_support::TempDir dir;
    const fs::path part = dir.path / ".sendefang-0123456789abcdef.part";
    const pid_t holder = start_without_flock(holder_args({"hold", part, dir.path / "status", "60000"}));
    ASSERT_EQ(status_of(dir.path / "status"), "locked");
    const pid_t other = start_without_flock(holder_args({"hold", part, dir.path / "status2", "0"}));
    EXPECT_EQ(exit_code(other), 3);
    EXPECT_EQ(read_all(dir.path / "status2"), "busy");
    ::kill(holder, SIGKILL);
    EXPECT_EQ(exit_code(holder), -1);
    // Its lock file, left behind by the kill, is taken over.
    EXPECT_EQ(exit_code(start_without_flock(holder_args({"hold", part, dir.path / "status3", "0"}))), 0);
    EXPECT_EQ(read_all(dir.path / "status3"), "locked");
}
#endif

// Where the system's lock is granted but keeps no one out (two computers on
// one NFS share), another process is kept out by the lock file, until it is
// killed: then its lock file is left behind and taken over.
TEST(FileLocks, WhereTheSystemsLockKeepsNoOneOutTheLockFileDoes) {
    test_support::TempDir dir;
    const fs::path part = dir.path / ".sendefang-0123456789abcdef.part";
    const fs::path lock = platform::lock_file_of(part);
    {
        platform::subprocess::Process holder(
            lock_holder(), holder_args({"hold", part, dir.path / "status", "60000", "excludes-no-one"}));
        ASSERT_EQ(status_of(dir.path / "status"), "locked");
        bool held = false;
        EXPECT_FALSE(try_lock_with(part, platform::SystemLock::excludes_no_one, &held));
        EXPECT_TRUE(held);
        holder.kill();
        holder.wait();
    }
    ASSERT_TRUE(fs::exists(lock)) << "a killed process removes nothing";
    const std::string left = read_all(lock);
    std::optional<platform::LockedFile> taken = try_lock_with(part, platform::SystemLock::excludes_no_one);
    ASSERT_TRUE(taken);
    EXPECT_NE(read_all(lock), left);
    platform::subprocess::Process other(
        lock_holder(), holder_args({"hold", part, dir.path / "status2", "0", "excludes-no-one"}));
    EXPECT_EQ(other.wait(), 3) << other.error_output();
}

// A lock file counts as left behind when its owner is surely gone: on this
// computer, another boot or another process under the number (its start
// differs); of another computer, only once nobody refreshed it for ten
// minutes. Half written, only its age tells.
TEST(FileLocks, ALockFileIsLeftBehindOnlyWhenItsOwnerIsSurelyGone) {
    test_support::TempDir dir;
    const fs::path part = dir.path / ".sendefang-0123456789abcdef.part";
    const fs::path lock = platform::lock_file_of(part);
    std::string mine;
    {
        std::optional<platform::LockedFile> own = try_lock_with(part, platform::SystemLock::excludes_no_one);
        ASSERT_TRUE(own);
        mine = read_all(lock);
    }
    auto with = [&](const std::string& key, const std::string& value) {
        std::string out;
        std::istringstream in(mine);
        for (std::string line; std::getline(in, line);) out += (line.starts_with(key + " ") ? key + " " + value : line) + "\n";
        return out;
    };
    const auto now = fs::file_time_type::clock::now();
    const auto fresh = now - std::chrono::minutes(9), old = now - std::chrono::minutes(11);
    struct Case {
        const char* what;
        std::string text;
        fs::file_time_type time;
        bool live;
    } cases[] = {
        {"this process", mine, old, true},
        {"another start under this number", with("start", "12345"), fresh, false},
        {"another boot", with("boot", "t12345"), fresh, false},
        {"another computer, refreshed", with("host", "nas-nachbar"), fresh, true},
        {"another computer, not refreshed", with("host", "nas-nachbar"), old, false},
        {"half written, new", "sendefang-lock 1\nhost ", fresh, true},
        {"half written, old", "", old, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::ofstream(lock, std::ios::binary | std::ios::trunc) << c.text;
        }
        fs::last_write_time(lock, c.time);
        bool held = false;
        std::optional<platform::LockedFile> taken = try_lock_with(part, platform::SystemLock::excludes_no_one, &held);
        EXPECT_EQ(held, c.live);
        EXPECT_EQ(!taken, c.live);
        if (c.live) {
            EXPECT_EQ(read_all(lock), c.text) << "a live lock file was touched";
        } else {
            EXPECT_EQ(read_all(lock), mine) << "not taken over";
            taken.reset();
            EXPECT_FALSE(fs::exists(lock));
        }
    }
    // Only names of the form the lock file has are left behind by a take-over.
    for (const auto& e : fs::directory_iterator(dir.path))
        EXPECT_THAT(e.path().filename().string(), testing::AnyOf(part.filename().string(), lock.filename().string()));
}

// While it is held its time is refreshed, so that another computer sees it is still at work.
TEST(FileLocks, AHeldLockFileIsRefreshed) {
    test_support::TempDir dir;
    const fs::path part = dir.path / "a.part";
    bool held = false;
    std::error_code why;
    std::optional<platform::LockedFile> lock = platform::LockedFile::open(
        part, platform::LockedFile::Open::create, held, why, {platform::SystemLock::used, 20ms});
    ASSERT_TRUE(lock) << why.message();
    const fs::path file = platform::lock_file_of(part);
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::minutes(11));
    // (Windows keeps file times coarser than the clock: compare with a minute ago.)
    auto refreshed = [&] { return fs::last_write_time(file) > fs::file_time_type::clock::now() - std::chrono::minutes(1); };
    ASSERT_FALSE(refreshed());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!refreshed() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(refreshed()) << "not refreshed within 10 s";
}

#ifdef _WIN32
// On Windows the lock keeps every other writer out, even in this process,
// while the attribute may still change.
TEST(FileLocksOnWindows, NoOtherHandleWrites) {
    windows_test::TempDir dir;
    const fs::path part = dir.path / ".sendefang-0123456789abcdef.part";
    std::optional<platform::LockedFile> lock = try_lock(part);
    ASSERT_TRUE(lock);
    platform::hide_file(part);
    EXPECT_TRUE(is_hidden(part));
    EXPECT_FALSE(platform::open_file(part, FileMode::append));
    EXPECT_FALSE(DeleteFileW(part.c_str()));
    ASSERT_FALSE(lock->append("weiter"));
    lock.reset();
    EXPECT_TRUE(write(platform::open_file(part, FileMode::append), "!"));
    EXPECT_EQ(read_all(part), "weiter!");
}
#endif

}  // namespace
