/*
 * Runs child processes through /bin/sh, outside Windows, and compares their exit codes, error text
 * and output files with what was asked for. A script that produces data gets a path in a temporary
 * directory as $0 and writes there; the test reads the file back after wait(). The tests behind
 * the #endif start no process and check plain text functions on all platforms. Among them the
 * Windows quoting is read back by a separate parser, so an error in one is not hidden by the same
 * error in the other.
 */
#include "platform/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tests/platform/stdin_checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace sp = platform::subprocess;

// Processes through the shell; the Windows build has its own in subprocess_windows_test.cpp.
#ifndef _WIN32
const fs::path kShell = "/bin/sh";

using test_support::TempDir;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A shell script run as `sh -c SCRIPT NAME ARGS...`: the test's own helper, the
// program itself never starts a shell.
std::vector<std::string> script(const std::string& text, std::vector<std::string> args = {}) {
    // sh takes the first argument after the script text as $0 and the rest as $1 onwards. An
    // output path passed this way needs no escaping inside the script.
    std::vector<std::string> argv = {"sh", "-c", text};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// A child ended by a signal is reported the shell's way, as 128 plus the signal number: kill -9
// gives 137. A carriage return ends an error line too, so of "size= 10kB\rError while decoding\r"
// the second part counts.
TEST(Subprocess, ReportsTheExitCodeAndTheLastErrorLine) {
    struct Case {
        std::string script;
        int code;
        std::string last_line;
    };
    const Case cases[] = {
        {"exit 0", 0, ""},
        {"exit 3", 3, ""},
        {"printf 'first\\nInvalid data found\\n\\n  \\n' >&2; exit 1", 1, "Invalid data found"},
        {"printf 'no line end' >&2; exit 2", 2, "no line end"},
        {"printf 'size= 10kB\\rError while decoding\\r' >&2; exit 1", 1, "Error while decoding"},
        {"echo 'only stdout'; exit 0", 0, ""},
        {"kill -9 $$", 128 + 9, ""},
    };
    for (const Case& c : cases) {
        sp::Process p(kShell, script(c.script));
        EXPECT_EQ(p.wait(), c.code) << c.script;
        EXPECT_EQ(p.last_error_line(), c.last_line) << c.script;
    }
}

TEST(Subprocess, KeepsOnlyTheEndOfALongErrorStream) {
    // 300 KB of error output must neither block the child nor be kept whole.
    sp::Process p(kShell, script("i=0; while [ $i -lt 3000 ]; do printf '%0100d\\n' $i >&2; i=$((i+1)); done; echo 'the end' >&2"));
    EXPECT_EQ(p.wait(), 0);
    // The loop writes 3000 lines of 101 bytes, 303,000 in all, against the 65,536 that may be
    // kept. The final line must survive, so it is the beginning that is dropped.
    EXPECT_LE(p.error_output().size(), 64u * 1024);
    EXPECT_EQ(p.last_error_line(), "the end");
}

TEST(Subprocess, PassesEveryArgumentLiterally) {
    TempDir dir;
    const fs::path out = dir.path / "args";
    const std::vector<std::string> args = {
        "", " ", "a b", "$(touch pwned)", "`id`", "; rm -rf x", "a|b", "a&b", "'", "\"", "\\", "*", "~",
        "%PATH%", "$HOME", "-x", "--", "Grüße – „Audio“", "new\nline", "tab\there",
    };
    // Each argument back, each followed by a NUL byte.
    std::vector<std::string> argv = script("for a; do printf '%s\\0' \"$a\"; done > \"$0\"", {out.string()});
    argv.insert(argv.end(), args.begin(), args.end());
    sp::Process p(kShell, argv);
    ASSERT_EQ(p.wait(), 0) << p.error_output();

    std::string expected;
    // An empty argument still leaves its NUL byte, so one that is dropped or merged with its
    // neighbour changes the result.
    for (const auto& a : args) expected += a + '\0';
    EXPECT_EQ(read_file(out), expected);
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

TEST(Subprocess, FeedsStandardInput) {
    TempDir dir;
    const fs::path out = dir.path / "copy";
    const std::string data = stdin_checks::random_data();
    sp::Process p(kShell, script("cat > \"$0\"", {out.string()}), {.stdin_pipe = true});
    // The input is closed in here after the last piece. cat ends at the end of its input, so
    // wait() has to come later.
    stdin_checks::feed_in_pieces(p, data);
    EXPECT_EQ(p.wait(), 0);
    EXPECT_TRUE(read_file(out) == data);
}

TEST(Subprocess, WithoutAPipeTheChildReadsNothing) {
    // Standard input is the null device: cat ends at once instead of waiting.
    TempDir dir;
    const fs::path out = dir.path / "in";
    sp::Process p(kShell, script("cat > \"$0\"", {out.string()}));
    EXPECT_FALSE(p.write_stdin("x"));
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(read_file(out), "");
}

TEST(Subprocess, WritingToAChildThatStoppedReadingFailsInsteadOfKillingUs) {
    // The shell closes its input, then lives on for 0.1 s. Writes before that may still succeed by
    // filling the pipe, so the helper repeats them until one fails.
    sp::Process p(kShell, script("exec 0<&-; sleep 0.1"), {.stdin_pipe = true});
    EXPECT_TRUE(stdin_checks::writes_start_to_fail(p));
    EXPECT_EQ(p.wait(), 0);
}

TEST(Subprocess, AProgramThatCannotStartThrows) {
    TempDir dir;
    const fs::path missing = dir.path / "no-such-ffmpeg";
    EXPECT_THAT([&] { sp::Process p(missing, {"ffmpeg"}); },
                testing::ThrowsMessage<sp::Error>(testing::HasSubstr(missing.string())));
    // Not executable.
    const fs::path plain = dir.path / "plain";
    std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
    // The contents would run; the missing execute permission alone makes the start fail.
    fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_THROW({ sp::Process p(plain, {"plain"}); }, sp::Error);
    EXPECT_THROW({ sp::Process p(kShell, {}); }, sp::Error);
    // The explicit length keeps the NUL in the string. Programs receive arguments as NUL-ended
    // strings, so this one would arrive cut to "a"; it is refused instead.
    EXPECT_THROW({ sp::Process p(kShell, {"sh", "-c", std::string("a\0b", 3)}); }, sp::Error);
}

TEST(Subprocess, KillEndsTheChildAndTheDestructorDoesNotWait) {
    const auto start = std::chrono::steady_clock::now();
    {
        // exec replaces the shell by sleep, so kill() hits the sleeping process itself and no
        // second one is left behind.
        sp::Process p(kShell, script("exec sleep 30"), {.stdin_pipe = true});
        p.kill();
        EXPECT_EQ(p.wait(), 128 + 9);
    }
    { sp::Process p(kShell, script("exec sleep 30")); }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(Subprocess, OtherDescriptorsOfTheProgramAreClosedInTheChild) {
    TempDir dir;
    // Deliberately without O_CLOEXEC, as a library might leave one.
    const int fd = ::open((dir.path / "leak").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 3);
    sp::Process p(kShell, script("[ -e /proc/$$/fd/" + std::to_string(fd) + " ] && exit 1; exit 0"));
    EXPECT_EQ(p.wait(), 0);
    ::close(fd);
}

// /proc state letter of a process, or 0 once it is gone.
char process_state(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name in parentheses may hold blanks and parentheses itself, so the last ')' is sought.
    // In "1234 (sleep) S 1" it is at 11 and the state at 13. The file of a vanished process reads
    // as empty and gives 0.
    const size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

TEST(Subprocess, TheChildDiesWithTheThreadThatStartedIt) {
    // The program ends with quick_exit while a download thread waits on
    // ffmpeg: the child must not live on. Here the thread ends without the
    // Process being destroyed.
    TempDir dir;
    const fs::path pid_file = dir.path / "pid";
    // Declared outside the thread, so that the Process outlives it and its destructor cannot be
    // what ends the child.
    std::unique_ptr<sp::Process> child;
    std::thread([&] {
        child = std::make_unique<sp::Process>(kShell, script("echo $$ > \"$0\"; exec sleep 30", {pid_file.string()}));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // The thread stays until the pid is written, so the child is running when it ends. exec
        // keeps the pid, which is therefore also that of sleep.
        while (read_file(pid_file).empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }).join();
    const pid_t pid = std::atoi(read_file(pid_file).c_str());
    ASSERT_GT(pid, 0);
    char state = process_state(pid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // A killed child stays a zombie, state Z, until wait() collects it, so Z counts as ended just
    // as a missing entry does.
    while (state != 'Z' && state != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        state = process_state(pid);
    }
    EXPECT_TRUE(state == 'Z' || state == 0) << "state " << state;
    EXPECT_EQ(child->wait(), 128 + 9);
}

#endif  // !_WIN32

TEST(LastNonblankLine, Table) {
    // Both \n and \r end a line, blanks and tabs around the text are cut, and lines with nothing
    // left are skipped.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"\n\n", ""},
        {"one", "one"},
        {"one\ntwo\n", "two"},
        {"one\r\ntwo\r\n\r\n", "two"},
        {"one\n  \t \n", "one"},
        {"  padded  \n", "padded"},
        {"a\rb\r", "b"},
    };
    for (const auto& [text, line] : cases) EXPECT_EQ(sp::last_nonblank_line(text), line) << testing::PrintToString(text);
}

// The C runtime's rules for the arguments after the program name (as
// CommandLineToArgvW applies them), written out independently of the quoting.
std::vector<std::string> parse_windows_args(std::string_view line) {
    std::vector<std::string> args;
    size_t i = 0;
    // The program name: up to the closing quote, no escapes.
    if (i < line.size() && line[i] == '"') {
        // In "p.exe" with its quotes the closing one is at 6: the name is the five characters from
        // 1 on, and reading resumes at 7. A name that opens with a quote must also close with one.
        const size_t end = line.find('"', 1);
        args.emplace_back(line.substr(1, end - 1));
        i = end + 1;
    } else {
        const size_t end = line.find_first_of(" \t", i);
        args.emplace_back(line.substr(i, end - i));
        i = end == std::string_view::npos ? line.size() : end;
    }
    for (;;) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size()) break;
        std::string arg;
        bool quoted = false;
        while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            // Backslashes are counted first, since their meaning depends on what follows: before a
            // quote they pair up, elsewhere they stand for themselves. Three and a quote give one
            // backslash and a literal quote; two and a quote give one backslash and a quote that
            // opens or closes.
            size_t slashes = 0;
            while (i < line.size() && line[i] == '\\') {
                ++slashes;
                ++i;
            }
            if (i < line.size() && line[i] == '"') {
                arg.append(slashes / 2, '\\');
                if (slashes % 2) {
                    arg += '"';
                } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    arg += '"';  // "" inside quotes: a literal quote
                    ++i;
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                arg.append(slashes, '\\');
                // A blank outside quotes is not taken here; the loop condition sees it and ends
                // the argument.
                if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
            }
        }
        // Pushed even when empty, which is how a bare pair of quotes arrives as an argument.
        args.push_back(arg);
    }
    return args;
}

TEST(WindowsCommandLine, QuotesByTheRuntimesRules) {
    // Quotes are added for an empty argument, a blank, a tab or a quote. Backslashes double just
    // before a quote, the closing one included: a\"b becomes "a\\\"b", two for the backslash and
    // one for the quote.
    const std::pair<std::string, std::string> cases[] = {
        {"abc", "abc"},
        {"", "\"\""},
        {"a b", "\"a b\""},
        {"a\tb", "\"a\tb\""},
        {"a\"b", "\"a\\\"b\""},
        {"a\\b", "a\\b"},
        {"a\\\\b c", "\"a\\\\b c\""},
        {"end\\", "end\\"},
        {"a b\\", "\"a b\\\\\""},
        {"a\\\"b", "\"a\\\\\\\"b\""},
        {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},
        {"%PATH%", "%PATH%"},
        {"&|<>^;", "&|<>^;"},
        {"file:C:\\Musik\\Rock & Pop – „Live“ 100%.mp3", "\"file:C:\\Musik\\Rock & Pop – „Live“ 100%.mp3\""},
    };
    for (const auto& [arg, quoted] : cases) {
        EXPECT_EQ(sp::quote_windows_arg(arg), quoted) << arg;
        EXPECT_EQ(parse_windows_args("\"p.exe\" " + quoted), (std::vector<std::string>{"p.exe", arg})) << arg;
    }
    EXPECT_EQ(sp::windows_command_line({"C:\\Program Files\\ffmpeg\\bin\\ffmpeg.exe", "-i", "file:a b.mp3", "-y"}),
              "\"C:\\Program Files\\ffmpeg\\bin\\ffmpeg.exe\" -i \"file:a b.mp3\" -y");
    // The rules for the program name have no escape, so a quote inside it cannot be expressed.
    EXPECT_THROW(sp::windows_command_line({"C:\\a\"b.exe"}), sp::Error);
    EXPECT_THROW(sp::windows_command_line({}), sp::Error);
}

TEST(WindowsCommandLine, EveryArgumentSurvivesTheRoundTrip) {
    std::mt19937 random(2024);
    // Three of the nine characters are backslashes and two are quotes, so backslashes before a
    // quote come up often. The fixed seed gives the same arguments in each run.
    const std::string alphabet = "a \t\"\\\\\\\"x";
    for (int round = 0; round < 3000; ++round) {
        std::vector<std::string> args = {"C:\\ffmpeg\\ffmpeg.exe"};
        const int count = 1 + static_cast<int>(random() % 4);
        for (int a = 0; a < count; ++a) {
            std::string arg;
            const int length = static_cast<int>(random() % 9);
            for (int k = 0; k < length; ++k) arg += alphabet[random() % alphabet.size()];
            args.push_back(arg);
        }
        const std::string line = sp::windows_command_line(args);
        ASSERT_EQ(parse_windows_args(line), args) << line;
    }
}

TEST(WindowsExecutable, OnlyProgramsThatRunWithoutTheInterpreter) {
    // The extension decides, in upper or lower case: .exe and .com pass, batch files and names
    // without an extension do not.
    const std::pair<const char*, bool> cases[] = {
        {"C:\\ffmpeg\\bin\\ffmpeg.exe", true}, {"C:\\x\\FFMPEG.EXE", true}, {"tool.com", true},
        {"C:\\x\\ffmpeg.bat", false},          {"C:\\x\\ffmpeg.cmd", false}, {"ffmpeg", false},
        {"exe", false},
    };
    for (const auto& [path, ok] : cases) EXPECT_EQ(sp::is_windows_executable(path), ok) << path;
}

}  // namespace
