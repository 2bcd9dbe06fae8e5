#pragma once

// Child processes started from an argument vector, never through a shell.
// The child gets no console window, writes nothing where the user could see
// it (its output goes to the null device, its error stream to the parent)
// and does not outlive the program: on Linux it is killed when the thread
// that started it ends, on Windows through a job object that the system
// closes with the program.

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::subprocess {

// Why a child could not be started, with what is known of it. The user's
// words are made in messages/ (process_text.h).
struct Failure {
    enum class Kind {
        no_program,         // the argument vector is empty
        null_in_argument,   // an argument holds a null character
        quote_in_program,   // the program's name holds a double quotation mark
        not_utf8,           // an argument is not UTF-8 (Windows)
        needs_interpreter,  // not a .exe or .com: cmd.exe would run it (Windows)
        not_started,        // the system refused to start `program`
        system_call,        // a call before the start (`call`: pipe, fork) failed
    };
    Kind kind = Kind::no_program;
    std::string program = {};      // UTF-8, for needs_interpreter and not_started
    std::string call = {};         // for system_call; may be empty
    std::string system_text = {};  // the system's own words; empty when it had none
    unsigned long code = 0;        // errno or GetLastError()
};

// what() is a short technical text in English, never the user's.
class Error : public std::runtime_error {
public:
    explicit Error(Failure failure);
    const Failure& failure() const { return failure_; }

private:
    Failure failure_;
};

struct Options {
    // Give the child a pipe as its standard input; otherwise it reads the null device.
    bool stdin_pipe = false;
};

class Process {
public:
    // Starts `program` (a path) with args[0] as its own name and the rest as
    // its arguments, all UTF-8. Throws Error when it cannot be started.
    Process(const std::filesystem::path& program, const std::vector<std::string>& args, Options options = {});
    // Kills the child if it still runs, and reaps it.
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Writes all of `data` to the child's standard input; false when the child
    // no longer reads it (it exited or closed it). Never raises SIGPIPE.
    bool write_stdin(std::string_view data);
    // Ends the child's input (end of file), once.
    void close_stdin();

    // Waits for the child to end and returns its exit code (128 + the signal
    // number when a signal ended it). Also closes its standard input.
    int wait();
    // Ends the child at once; wait() still reaps it.
    void kill();

    // What the child wrote to its error stream (the last 64 KiB), once wait() returned.
    const std::string& error_output() const;
    // The last line of error_output() that is not blank.
    std::string last_error_line() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The last non-blank line of a text, without its line end.
std::string last_nonblank_line(std::string_view text);

// A Windows command line for these arguments, quoted so that the C runtime's
// parser (and CommandLineToArgvW) gives back exactly these arguments.
// args[0] is the program; it may not contain a double quotation mark.
std::string windows_command_line(const std::vector<std::string>& args);
// One argument after the first, quoted by those rules when it needs it.
std::string quote_windows_arg(std::string_view arg);
// Whether Windows starts this program itself: a .exe or .com file. Anything
// else (.bat, .cmd) would run through the command interpreter, which reads
// its own meaning into the arguments, so Process refuses it there.
bool is_windows_executable(std::string_view program);

}  // namespace platform::subprocess
