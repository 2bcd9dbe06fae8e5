/*
 * Runs a child process behind one interface for all systems: Process keeps the state and the order
 * of calls, and the detail functions do the system's part. The constructor starts the child and
 * then a thread that drains its error stream, so the child cannot block on a full pipe. wait()
 * closes the input, waits for the exit, joins that thread and then trims the text. The thread
 * appends to error_output without a lock, so the text may be read only after wait() has returned.
 */
#include "platform/subprocess.h"

#include "platform/subprocess_internal.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace platform::subprocess {

namespace {

bool is_blank(std::string_view line) {
    return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; });
}

std::string system_words(const Failure& f) {
    return f.system_text.empty() ? "error " + std::to_string(f.code) : f.system_text;
}

std::string summary(const Failure& f) {
    using Kind = Failure::Kind;
    switch (f.kind) {
        case Kind::no_program: return "no program name";
        case Kind::null_in_argument: return "an argument holds a null character";
        case Kind::quote_in_program: return "the program name holds a double quotation mark";
        case Kind::not_utf8: return "an argument is not UTF-8";
        case Kind::needs_interpreter: return f.program + " would run through the command interpreter";
        case Kind::not_started: return "cannot start " + f.program + ": " + system_words(f);
        case Kind::system_call: return f.call.empty() ? system_words(f) : f.call + ": " + system_words(f);
    }
    return "cannot start a program";
}

}  // namespace

// The base class is initialised before the member, so summary() reads `failure` before it is moved
// from.
Error::Error(Failure failure) : std::runtime_error(summary(failure)), failure_(std::move(failure)) {}

namespace detail {

// Keeps the last kErrorKeep bytes of what the child writes to its error stream.
void append_error(std::string& out, const char* data, size_t n) {
    out.append(data, n);
    // Cutting only past twice the limit saves moving the text on every read. With 130000 bytes
    // kept, 4096 more make 134096, above 131072, so the oldest 68560 go and 65536 stay.
    if (out.size() > 2 * kErrorKeep) out.erase(0, out.size() - kErrorKeep);
}

void trim_error(std::string& out) {
    if (out.size() > kErrorKeep) out.erase(0, out.size() - kErrorKeep);
}

void check_args(const std::vector<std::string>& args) {
    if (args.empty()) throw Error({.kind = Failure::Kind::no_program});
    for (const auto& a : args)
        if (a.find('\0') != std::string::npos) throw Error({.kind = Failure::Kind::null_in_argument});
}

}  // namespace detail

struct Process::Impl {
    detail::ChildPtr child;
    std::thread reader;
    std::string error_output;
    // Set once by wait(). After that wait() repeats the stored code and kill() does nothing, since
    // the system may have given the process id to another process.
    bool reaped = false;
    int exit_code = -1;
};

Process::Process(const std::filesystem::path& program, const std::vector<std::string>& args, Options options)
    : impl_(std::make_unique<Impl>()) {
    impl_->child = detail::start(program, args, options);
    // The thread holds the bare Impl pointer, which stays valid because wait() joins the thread
    // before the Impl is destroyed.
    Impl* impl = impl_.get();
    impl_->reader = std::thread([impl] {
        char buffer[4096];
        while (const size_t n = detail::read_errors(*impl->child, buffer, sizeof buffer))
            detail::append_error(impl->error_output, buffer, n);
    });
}

Process::~Process() {
    // Killed first, because wait() alone would block for as long as the child chose to run.
    if (!impl_->reaped) {
        kill();
        wait();
    }
}

bool Process::write_stdin(std::string_view data) { return detail::write_input(*impl_->child, data); }

void Process::close_stdin() { detail::close_input(*impl_->child); }

int Process::wait() {
    if (impl_->reaped) return impl_->exit_code;
    // A child that reads its input to the end would otherwise never exit, and the wait below would
    // not return.
    close_stdin();
    const int code = detail::wait_for_exit(*impl_->child);
    // The join comes before the trim and any reading of the text, as the thread may still be
    // appending the last output after the exit.
    if (impl_->reader.joinable()) impl_->reader.join();
    detail::trim_error(impl_->error_output);
    impl_->exit_code = code;
    impl_->reaped = true;
    return impl_->exit_code;
}

void Process::kill() {
    if (!impl_->reaped) detail::kill(*impl_->child);
}

const std::string& Process::error_output() const { return impl_->error_output; }

std::string Process::last_error_line() const { return last_nonblank_line(impl_->error_output); }

std::string last_nonblank_line(std::string_view text) {
    // ffmpeg ends progress lines with \r; treat it as a line end too.
    size_t end = text.size();
    // Walks back line by line. In "a\rb\r\n" the pieces after \n and between \r and \n are empty,
    // hence blank, and the third step finds "b".
    while (end > 0) {
        size_t begin = text.find_last_of("\r\n", end - 1);
        begin = begin == std::string_view::npos ? 0 : begin + 1;
        const std::string_view line = text.substr(begin, end - begin);
        if (!is_blank(line)) {
            size_t a = 0, b = line.size();
            while (a < b && (line[a] == ' ' || line[a] == '\t')) ++a;
            while (b > a && (line[b - 1] == ' ' || line[b - 1] == '\t')) --b;
            return std::string(line.substr(a, b - a));
        }
        if (begin == 0) break;
        // Steps over the line end itself. At begin 0 there is none, and the subtraction would wrap
        // round, hence the break above.
        end = begin - 1;
    }
    return {};
}

}  // namespace platform::subprocess
