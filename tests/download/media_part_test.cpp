// An episode's part and its record: what a job leaves, one writer at a time, locks, power cuts and the clean-up.
#include "tests/download/media_fixture.h"

namespace {

using namespace media_test;

TEST_F(MediaDownloader, LeftoversNoJobTakesUpGoAndNeverBecomeTheFile) {
    LoopbackServer server([](const std::string& raw) { return range_reply(raw, sources().mp3(), "audio/mpeg"); });
    auto record = [&](const std::string& stem, const std::string& file) {
        std::ofstream(dir / (stem + ".part")) << "bytes";
        std::ofstream(dir / (stem + ".info")) << "sendefang-part 1\nurl http://127.0.0.1/x.mp3\nlength 100\netag \"a\"\n"
                                                 "last-modified \nfile " << file << "\n";
    };
    const auto month_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 31);
    // A conversion cut off before it got its name, a part nothing is known of.
    std::ofstream(dir / ".sendefang-0123456789abcdef.out") << "half a conversion";
    std::ofstream(dir / ".sendefang-fedcba9876543210.part") << "bytes of unknown origin";
    // A part whose file is there by now, and one nobody touched for a month.
    record(".sendefang-1111111111111111", "fertig.mp3");
    std::ofstream(dir / "fertig.mp3") << "audio";
    record(".sendefang-2222222222222222", "alt.mp3");
    for (const char* ext : {".part", ".info"}) fs::last_write_time(dir / (".sendefang-2222222222222222" + std::string(ext)), month_ago);
    // Parts a later job goes on with: their file is missing, or empty.
    record(".sendefang-3333333333333333", "offen.mp3");
    record(".sendefang-4444444444444444", "leer.mp3");
    std::ofstream(dir / "leer.mp3").close();
    // Names of someone else's.
    const std::set<std::string> foreign = {".hidden", ".sendefang-0123456789ABCDEF.part",
                                           ".sendefang-0123.part", ".sendefang-0123456789abcdef.part.bak",
                                           ".sendefang-0123456789abcdef.txt", "sendefang-0123456789abcdef.part"};
    for (const std::string& name : foreign) std::ofstream(dir / name) << "not ours";
    fs::last_write_time(dir / ".sendefang-0123456789ABCDEF.part", month_ago);

    EXPECT_EQ(media::download(request_for(server.url("/e.mp3"), "e.mp3")), media::Outcome::converted);
    std::set<std::string> expected = foreign;
    expected.insert({"e.mp3", "fertig.mp3", "leer.mp3", ".sendefang-3333333333333333.part",
                     ".sendefang-3333333333333333.info", ".sendefang-4444444444444444.part",
                     ".sendefang-4444444444444444.info"});
    EXPECT_EQ(entries(), expected);
    expect_duration(dir / "e.mp3", sources().seconds);
}

// ---------------------------------------------------------------- one writer, odd servers and disks

namespace one_writer {

// The record beside a part, as lines.
std::string record_of(const fs::path& output) {
    return read_file(download::PartNames::of(output, platform::NameCase::exact).info);
}

void replace_line(const fs::path& file, const std::string& key, const std::string& value) {
    std::string text = read_file(file), out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out += (line.starts_with(key + " ") ? key + " " + value : line) + "\n";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << out;
}

}  // namespace one_writer

TEST_F(MediaDownloader, APartAnotherProcessHoldsIsNeitherTouchedNorFetchedAgain) {
    const std::string& mp3 = sources().mp3();
    const fs::path output = dir / "e.mp3";
    const download::PartNames names = download::PartNames::of(output, platform::NameCase::exact);
    FlakyServer flaky({.bytes = mp3, .etag = "\"v1\""});
    flaky.set_broken(true);
    EXPECT_THROW(media::download(request_for(flaky.server().url("/e.mp3"), "e.mp3")), media::Error);
    const std::string kept = read_file(names.part);
    ASSERT_FALSE(kept.empty());

    // A second process works on the part, as another window would (flock(1)
    // takes the same lock).
    const pid_t other = ::fork();
    if (other == 0) {
        ::execlp("flock", "flock", "--no-fork", "--exclusive", names.part.c_str(), "sleep", "600",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while (!platform::locked_elsewhere(names.part) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(10));
    ASSERT_TRUE(platform::locked_elsewhere(names.part));

    flaky.set_broken(false);
    const size_t before = flaky.server().requests().size();
    EXPECT_THAT([&] { media::download(request_for(flaky.server().url("/e.mp3"), "e.mp3")); },
                testing::ThrowsMessage<media::Error>(HasSubstr("Ein anderes Sendefang-Fenster speichert diese Folge")));
    EXPECT_EQ(flaky.server().requests().size(), before);
    EXPECT_EQ(read_file(names.part), kept);
    EXPECT_FALSE(fs::exists(output));

    // A job's clean-up leaves a held part alone, and goes on with one nothing is known of.
    const fs::path stray = dir / (std::string(download::kPartPrefix) + "00000000000000aa.part");
    std::ofstream(stray) << "bytes";
    download::remove_leftovers(dir, {});
    EXPECT_EQ(read_file(names.part), kept);
    EXPECT_TRUE(fs::exists(names.info));
    EXPECT_FALSE(fs::exists(stray));

    // Killed, it holds nothing: the next job goes on where the part ends.
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    EXPECT_EQ(media::download(request_for(flaky.server().url("/e.mp3"), "e.mp3")), media::Outcome::converted);
    ASSERT_EQ(flaky.server().requests().size(), before + 1);
    EXPECT_EQ(test_support::requested_range_start(flaky.server().requests()[before]), kept.size());
    EXPECT_EQ(entries(), std::set<std::string>{"e.mp3"});
}

// Where the folder refuses locks (a network share without its lock
// service), the lock file beside the part guards it: the episode is saved,
// a cut transfer is continued, and nothing of ours stays. Only where no lock
// file can be made either does the box say that locks do not work there.
TEST_F(MediaDownloader, AFolderThatRefusesLocksStillSavesAndContinues) {
    const std::string& mp3 = sources().mp3();
    const fs::path output = dir / "e.mp3";
    const download::PartNames names = download::PartNames::of(output, platform::NameCase::exact);
    FlakyServer flaky({.bytes = mp3, .etag = "\"v1\""});
    auto refused = [&] {
        media::Request r = request_for(flaky.server().url("/e.mp3"), "e.mp3");
        r.locks.system = platform::SystemLock::refused;
        return r;
    };
    flaky.set_broken(true);
    EXPECT_THAT([&] { media::download(refused()); },
                testing::ThrowsMessage<media::Error>(HasSubstr("bleibt erhalten")));
    const std::string kept = read_file(names.part);
    ASSERT_FALSE(kept.empty());
    EXPECT_FALSE(fs::exists(platform::lock_file_of(names.part)));

    flaky.set_broken(false);
    const size_t before = flaky.server().requests().size();
    EXPECT_EQ(media::download(refused()), media::Outcome::converted);
    ASSERT_EQ(flaky.server().requests().size(), before + 1);
    EXPECT_EQ(test_support::requested_range_start(flaky.server().requests()[before]), kept.size());
    EXPECT_EQ(entries(), std::set<std::string>{"e.mp3"});

    fs::remove(output);
    fs::create_directory(platform::lock_file_of(names.part));
    EXPECT_THAT([&] { media::download(refused()); },
                testing::ThrowsMessage<media::Error>(testing::StartsWith(
                    "In „" + dir.string() + "“ lässt sich nicht sicherstellen, dass nur ein Sendefang-Fenster an "
                    "einer Folge arbeitet: Der Ordner unterstützt keine Dateisperren.")));
    EXPECT_EQ(flaky.server().requests().size(), before + 1);
}

// Where the lock is granted but keeps no one out (two computers on one NFS
// share), a window that works on the part is known by its lock file, and a
// second one neither touches the part nor fetches it; once the first is
// killed, its lock file is left behind and the next job goes on.
TEST_F(MediaDownloader, WhereTheLockKeepsNoOneOutTheLockFileKeepsTheSecondWindowOut) {
    const std::string& mp3 = sources().mp3();
    const fs::path output = dir / "e.mp3";
    const download::PartNames names = download::PartNames::of(output, platform::NameCase::exact);
    FlakyServer flaky({.bytes = mp3, .etag = "\"v1\""});
    auto shared = [&] {
        media::Request r = request_for(flaky.server().url("/e.mp3"), "e.mp3");
        r.locks.system = platform::SystemLock::excludes_no_one;
        return r;
    };
    flaky.set_broken(true);
    EXPECT_THROW(media::download(shared()), media::Error);
    const std::string kept = read_file(names.part);
    ASSERT_FALSE(kept.empty());

    const fs::path status = dir / "status";
    const pid_t other = ::fork();
    if (other == 0) {
        ::execl(LOCK_HOLDER, LOCK_HOLDER, "hold", names.part.c_str(), status.c_str(), "600000", "excludes-no-one",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while (!fs::exists(status) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(10));
    ASSERT_EQ(read_file(status), "locked") << "the other window did not start within 10 s";
    fs::remove(status);

    flaky.set_broken(false);
    const size_t before = flaky.server().requests().size();
    EXPECT_THAT([&] { media::download(shared()); },
                testing::ThrowsMessage<media::Error>(HasSubstr("Ein anderes Sendefang-Fenster speichert diese Folge")));
    EXPECT_EQ(flaky.server().requests().size(), before);
    EXPECT_EQ(read_file(names.part), kept);
    EXPECT_FALSE(fs::exists(output));

    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    ASSERT_TRUE(fs::exists(platform::lock_file_of(names.part)));
    EXPECT_EQ(media::download(shared()), media::Outcome::converted);
    ASSERT_EQ(flaky.server().requests().size(), before + 1);
    EXPECT_EQ(test_support::requested_range_start(flaky.server().requests()[before]), kept.size());
    EXPECT_EQ(entries(), std::set<std::string>{"e.mp3"});
}

// The clean-up leaves alone a part it cannot open or lock (it may hold
// another episode's kept half), and a lock file a window holds; a lock file
// left by a crash goes.
TEST_F(MediaDownloader, TheCleanUpLeavesAloneWhatItCannotOpenOrLock) {
    auto record = [&](const std::string& stem) {
        std::ofstream(dir / (stem + ".info")) << "sendefang-part 1\nurl http://127.0.0.1/x.mp3\nlength 100\n"
                                                 "etag \"a\"\nlast-modified \nfile x.mp3\n";
    };
    // A part that is no file: it cannot be opened.
    const std::string unopened = ".sendefang-1111111111111111";
    record(unopened);
    fs::create_directory(dir / (unopened + ".part"));
    // A part in a folder that refuses locks, with no lock file to be made beside it.
    const std::string unlocked = ".sendefang-2222222222222222";
    record(unlocked);
    std::ofstream(dir / (unlocked + ".part")) << "bytes";
    fs::create_directory(dir / (unlocked + ".lock"));
    // Lock files without a part: one this process holds, one of a process long gone.
    const std::string live = ".sendefang-3333333333333333", left = ".sendefang-4444444444444444";
    {
        bool held = false;
        std::error_code ec;
        auto lock = platform::LockedFile::open(dir / "probe.part", platform::LockedFile::Open::create, held, ec);
        ASSERT_TRUE(lock) << ec.message();
        fs::copy_file(dir / "probe.lock", dir / (live + ".lock"));
        lock->remove();
    }
    std::ofstream(dir / (left + ".lock")) << "sendefang-lock 1\nhost nas-nachbar\npid 1\nstart 1\nboot x\n";
    fs::last_write_time(dir / (left + ".lock"), fs::file_time_type::clock::now() - std::chrono::hours(1));

    download::remove_leftovers(dir, {}, {platform::SystemLock::refused});
    EXPECT_EQ(entries(), (std::set<std::string>{unopened + ".info", unopened + ".part", unlocked + ".info",
                                                unlocked + ".part", unlocked + ".lock", live + ".lock"}));
}

TEST_F(MediaDownloader, AfterAPowerCutOnlyWhatWasFlushedCounts) {
    const std::string& mp3 = sources().mp3();
    FlakyServer flaky({.bytes = mp3, .etag = "\"v1\""});
    const download::PartNames names = broken_job(flaky, request_for(flaky.server().url("/e.mp3"), "e.mp3"));
    const auto flushed = fs::file_size(names.part);
    EXPECT_THAT(one_writer::record_of(dir / "e.mp3"), HasSubstr("\nflushed " + std::to_string(flushed) + "\n"));

    // What a power cut on NTFS can leave: the part longer, zeros at its end,
    // and the record of the boot before.
    std::ofstream(names.part, std::ios::binary | std::ios::app) << std::string(65536, '\0');
    one_writer::replace_line(names.info, "boot", "a-boot-before");

    flaky.set_broken(false);
    const size_t before = flaky.server().requests().size();
    EXPECT_EQ(media::download(request_for(flaky.server().url("/e.mp3"), "e.mp3")), media::Outcome::converted);
    ASSERT_EQ(flaky.server().requests().size(), before + 1);
    EXPECT_EQ(test_support::requested_range_start(flaky.server().requests()[before]), flushed);
    EXPECT_EQ(entries(), std::set<std::string>{"e.mp3"});
    expect_duration(dir / "e.mp3", sources().seconds);
}

TEST_F(MediaDownloader, ARecordCutShortOrLeftHalfWrittenIsNoRecord) {
    const std::string& mp3 = sources().mp3();
    FlakyServer flaky({.bytes = mp3, .etag = "\"v1\""});
    const download::PartNames names = broken_job(flaky, request_for(flaky.server().url("/e.mp3"), "e.mp3"));
    const std::string record = read_file(names.info);
    // A torn record and the temporary a rename never reached.
    std::ofstream(names.info, std::ios::binary | std::ios::trunc) << record.substr(0, record.size() / 2);
    fs::path fresh = names.info;
    fresh += ".new";
    std::ofstream(fresh) << "sendefang-part 1\nurl";

    flaky.set_broken(false);
    const size_t before = flaky.server().requests().size();
    EXPECT_EQ(media::download(request_for(flaky.server().url("/e.mp3"), "e.mp3")), media::Outcome::converted);
    EXPECT_FALSE(test_support::requested_range_start(flaky.server().requests().at(before)).has_value());
    EXPECT_EQ(entries(), std::set<std::string>{"e.mp3"});
}

}  // namespace
