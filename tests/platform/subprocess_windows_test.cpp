// Child processes on Windows: CreateProcessW with a quoted UTF-16 command
// line, pipes, and the job object that ends them with the program. The child is child_probe.exe, which reports what it received.

#include "platform/subprocess.h"
#include "tests/platform/stdin_checks.h"
#include "tests/platform/windows_helpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace sp = platform::subprocess;
using namespace windows_test;

TEST(WindowsSubprocess, ReportsTheExitCodeAndTheLastErrorLine) {
    const std::tuple<const char*, const char*, int, const char*> cases[] = {
        {"0", "", 0, ""},
        {"3", "", 3, ""},
        {"1", "first\nInvalid data found\n\n  \n", 1, "Invalid data found"},
        {"2", "size= 10kB\rError while decoding\r", 2, "Error while decoding"},
        {"1", "Fehler: Datei „Grüße 😀“ fehlt\r\n", 1, "Fehler: Datei „Grüße 😀“ fehlt"},
    };
    for (const auto& [code, text, exit_code, last_line] : cases) {
        sp::Process p(probe(), {"child_probe", "fail", code, text});
        EXPECT_EQ(p.wait(), exit_code) << text;
        EXPECT_EQ(p.last_error_line(), last_line) << text;
    }
}

TEST(WindowsSubprocess, EveryArgumentArrivesLiterallyFromAUnicodeFolder) {
    TempDir dir;
    // The program itself in a folder that only UTF-16 can name, with blanks in it.
    const fs::path program = dir.path / from_utf8("Werkzeug " + kUnicodeName) / "child probe.exe";
    fs::create_directories(program.parent_path());
    fs::copy_file(probe(), program);
    const fs::path out = dir.path / from_utf8("Argumente " + kUnicodeName + ".bin");

    const std::vector<std::string> args = {
        "", " ", "a b", "\"", "\\", "\\\\", "a\\\"b", "end\\", "end \\", "C:\\Program Files\\", "\"quoted\"",
        "%PATH%", "a&b|c<d>e^f", "; rm -rf x", "-x", "--", "tab\there", "new\nline",
        "Grüße – „Audio“", "😀", "中文の音声", "file:C:\\Musik\\Rock & Pop – „Live“ 100%.mp3",
    };
    std::vector<std::string> argv = {"child_probe", "args", to_utf8(out)};
    argv.insert(argv.end(), args.begin(), args.end());
    sp::Process p(program, argv);
    ASSERT_EQ(p.wait(), 0) << p.error_output();

    std::string expected;
    for (const auto& a : args) expected += a + '\0';
    EXPECT_EQ(read_file(out), expected);
}

TEST(WindowsSubprocess, FeedsStandardInput) {
    TempDir dir;
    const fs::path out = dir.path / "copy";
    const std::string data = stdin_checks::random_data();
    sp::Process p(probe(), {"child_probe", "copy", to_utf8(out)}, {.stdin_pipe = true});
    stdin_checks::feed_in_pieces(p, data);
    EXPECT_EQ(p.wait(), 0);
    EXPECT_TRUE(read_file(out) == data);
}

TEST(WindowsSubprocess, WithoutAPipeTheChildReadsNothing) {
    TempDir dir;
    const fs::path out = dir.path / "in";
    sp::Process p(probe(), {"child_probe", "copy", to_utf8(out)});
    EXPECT_FALSE(p.write_stdin("x"));
    EXPECT_EQ(p.wait(), 0);
    EXPECT_TRUE(fs::exists(out));
    EXPECT_EQ(read_file(out), "");
}

TEST(WindowsSubprocess, WritingToAChildThatStoppedReadingFails) {
    sp::Process p(probe(), {"child_probe", "close-input", "100"}, {.stdin_pipe = true});
    EXPECT_TRUE(stdin_checks::writes_start_to_fail(p));
    EXPECT_EQ(p.wait(), 0);
}

TEST(WindowsSubprocess, WhatCannotStartThrows) {
    TempDir dir;
    const fs::path missing = dir.path / "no-such-ffmpeg.exe";
    EXPECT_THAT([&] { sp::Process p(missing, {"ffmpeg"}); },
                testing::ThrowsMessage<sp::Error>(testing::HasSubstr(to_utf8(missing))));
    // A batch file would run through cmd.exe, which reads its own meaning into the arguments.
    const fs::path batch = dir.path / "ffmpeg.bat";
    std::ofstream(batch) << "@echo off\r\nexit /b 0\r\n";
    EXPECT_THROW({ sp::Process p(batch, {"ffmpeg"}); }, sp::Error);
    EXPECT_THROW({ sp::Process p(probe(), {}); }, sp::Error);
    EXPECT_THROW({ sp::Process p(probe(), {"child_probe", std::string("a\0b", 3)}); }, sp::Error);
    EXPECT_THROW({ sp::Process p(probe(), {"child_probe", "\xff\xfe"}); }, sp::Error);
}

TEST(WindowsSubprocess, KillEndsTheChildAndTheDestructorDoesNotWait) {
    const auto start = std::chrono::steady_clock::now();
    {
        sp::Process p(probe(), {"child_probe", "sleep", "30000"}, {.stdin_pipe = true});
        p.kill();
        EXPECT_NE(p.wait(), 0);
    }
    { sp::Process p(probe(), {"child_probe", "sleep", "30000"}); }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// Whether it has a console window cannot be seen under Wine, where
// GetConsoleWindow() is null even for CREATE_NEW_CONSOLE.
TEST(WindowsSubprocess, TheChildRunsInAJob) {
    TempDir dir;
    const fs::path out = dir.path / "report";
    sp::Process p(probe(), {"child_probe", "report", to_utf8(out)});
    ASSERT_EQ(p.wait(), 0);
    EXPECT_EQ(read_file(out), "job=1");
}

TEST(WindowsSubprocess, TheChildEndsWithTheProgram) {
    // job_parent starts a child that would sleep 30 s and ends without
    // waiting for it; the system closes its job, which ends the child.
    TempDir dir;
    const fs::path pid_file = dir.path / "pid";
    sp::Process parent(own_folder() / "job_parent.exe", {"job_parent", to_utf8(probe()), to_utf8(pid_file)});
    ASSERT_EQ(parent.wait(), 0) << parent.error_output();
    const DWORD pid = static_cast<DWORD>(std::stoul(read_file(pid_file)));
    ASSERT_NE(pid, 0u);
    HANDLE child = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (child) {
        EXPECT_EQ(WaitForSingleObject(child, 5000), WAIT_OBJECT_0) << "the child outlived the program";
        CloseHandle(child);
    }
}

}  // namespace
