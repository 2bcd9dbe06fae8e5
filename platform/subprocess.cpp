#include "platform/subprocess.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace platform::subprocess {

namespace {

constexpr size_t kErrorKeep = 64 * 1024;

// Keeps the last kErrorKeep bytes of what the child writes to its error stream.
void append_error(std::string& out, const char* data, size_t n) {
    out.append(data, n);
    if (out.size() > 2 * kErrorKeep) out.erase(0, out.size() - kErrorKeep);
}

void trim_error(std::string& out) {
    if (out.size() > kErrorKeep) out.erase(0, out.size() - kErrorKeep);
}

bool is_blank(std::string_view line) {
    return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; });
}

void check_args(const std::vector<std::string>& args) {
    if (args.empty()) throw Error("Kein Programmname angegeben");
    for (const auto& a : args)
        if (a.find('\0') != std::string::npos) throw Error("Ein Argument enthält ein Nullzeichen");
}

}  // namespace

std::string last_nonblank_line(std::string_view text) {
    // ffmpeg ends progress lines with \r; treat it as a line end too.
    size_t end = text.size();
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
        end = begin - 1;
    }
    return {};
}

std::string quote_windows_arg(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
    std::string out = "\"";
    for (size_t i = 0;; ++i) {
        size_t backslashes = 0;
        while (i < arg.size() && arg[i] == '\\') {
            ++backslashes;
            ++i;
        }
        if (i == arg.size()) {
            // Doubled, so the closing quote stays a quote.
            out.append(backslashes * 2, '\\');
            break;
        }
        if (arg[i] == '"') {
            out.append(backslashes * 2 + 1, '\\');
            out += '"';
        } else {
            out.append(backslashes, '\\');
            out += arg[i];
        }
    }
    out += '"';
    return out;
}

std::string windows_command_line(const std::vector<std::string>& args) {
    check_args(args);
    // The runtime reads the program name up to the next quote, without escapes.
    if (args[0].find('"') != std::string::npos) throw Error("Der Programmname enthält ein Anführungszeichen");
    std::string out = "\"" + args[0] + "\"";
    for (size_t i = 1; i < args.size(); ++i) {
        out += ' ';
        out += quote_windows_arg(args[i]);
    }
    return out;
}

bool is_windows_executable(std::string_view program) {
    if (program.size() < 4) return false;
    std::string ext(program.substr(program.size() - 4));
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext == ".exe" || ext == ".com";
}

#ifdef _WIN32

namespace {

std::wstring widen(std::string_view text) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) throw Error("Ein Argument ist kein gültiges UTF-8");
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view text) {
    if (text.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(std::max(n, 0)), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string system_message(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = n ? narrow(std::wstring_view(buffer, n)) : "Fehler " + std::to_string(code);
    if (buffer) LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

// One job object for the program's lifetime: the system closes it when the
// program ends, however it ends, and that kills every child in it.
HANDLE program_job() {
    static HANDLE job = [] {
        HANDLE h = CreateJobObjectW(nullptr, nullptr);
        if (h) {
            JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
            info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
            if (!SetInformationJobObject(h, JobObjectExtendedLimitInformation, &info, sizeof info)) {
                CloseHandle(h);
                h = nullptr;
            }
        }
        return h;
    }();
    return job;
}

struct HandleGuard {
    HANDLE h = nullptr;
    ~HandleGuard() { reset(); }
    void reset(HANDLE next = nullptr) {
        if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
        h = next;
    }
    HANDLE release() {
        HANDLE out = h;
        h = nullptr;
        return out;
    }
};

}  // namespace

struct Process::Impl {
    HANDLE process = nullptr;
    HANDLE stdin_w = nullptr;
    HANDLE stderr_r = nullptr;
    std::thread reader;
    std::string error_output;
    bool reaped = false;
    int exit_code = -1;
};

Process::Process(const std::filesystem::path& program, const std::vector<std::string>& args, Options options)
    : impl_(std::make_unique<Impl>()) {
    if (!is_windows_executable(narrow(program.wstring())))
        throw Error(narrow(program.wstring()) + " ist kein Programm, das ohne Befehlsinterpreter läuft");
    const std::string command_line_utf8 = windows_command_line(args);
    std::wstring command_line = widen(command_line_utf8);
    const std::wstring application = program.wstring();

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HandleGuard null_device, stdin_r, stdin_w, stderr_r, stderr_w;
    null_device.h = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                OPEN_EXISTING, 0, nullptr);
    if (null_device.h == INVALID_HANDLE_VALUE) throw Error("NUL: " + system_message(GetLastError()));
    if (options.stdin_pipe) {
        if (!CreatePipe(&stdin_r.h, &stdin_w.h, &inherit, 0)) throw Error("Pipe: " + system_message(GetLastError()));
        SetHandleInformation(stdin_w.h, HANDLE_FLAG_INHERIT, 0);
    }
    if (!CreatePipe(&stderr_r.h, &stderr_w.h, &inherit, 0)) throw Error("Pipe: " + system_message(GetLastError()));
    SetHandleInformation(stderr_r.h, HANDLE_FLAG_INHERIT, 0);

    // Only these handles reach the child, not whatever else is inheritable.
    HANDLE child_stdin = options.stdin_pipe ? stdin_r.h : null_device.h;
    HANDLE inherited[3] = {null_device.h, stderr_w.h, stdin_r.h};
    const DWORD inherited_count = options.stdin_pipe ? 3 : 2;
    SIZE_T attr_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
    std::vector<unsigned char> attr_buffer(attr_size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buffer.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) throw Error(system_message(GetLastError()));
    struct AttrGuard {
        LPPROC_THREAD_ATTRIBUTE_LIST a;
        ~AttrGuard() { DeleteProcThreadAttributeList(a); }
    } attr_guard{attrs};
    if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, inherited_count * sizeof(HANDLE),
                                   nullptr, nullptr))
        throw Error(system_message(GetLastError()));

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = child_stdin;
    si.StartupInfo.hStdOutput = null_device.h;
    si.StartupInfo.hStdError = stderr_w.h;
    si.lpAttributeList = attrs;

    PROCESS_INFORMATION pi{};
    const DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
    if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                        &si.StartupInfo, &pi))
        throw Error(narrow(program.wstring()) + " konnte nicht gestartet werden: " + system_message(GetLastError()));
    // In the job before it runs a single instruction. Should the system refuse
    // (an old Windows inside a foreign job), the child still runs; it is only
    // left to end by itself when the program is killed.
    if (HANDLE job = program_job()) AssignProcessToJobObject(job, pi.hProcess);
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);

    impl_->process = pi.hProcess;
    impl_->stdin_w = stdin_w.release();
    impl_->stderr_r = stderr_r.release();
    // The child's ends close here, so its exit ends the reads.
    stdin_r.reset();
    stderr_w.reset();

    Impl* impl = impl_.get();
    impl_->reader = std::thread([impl] {
        char buffer[4096];
        DWORD n = 0;
        while (ReadFile(impl->stderr_r, buffer, sizeof buffer, &n, nullptr) && n > 0) append_error(impl->error_output, buffer, n);
    });
}

Process::~Process() {
    if (!impl_->reaped) {
        kill();
        wait();
    }
    if (impl_->process) CloseHandle(impl_->process);
    if (impl_->stderr_r) CloseHandle(impl_->stderr_r);
}

bool Process::write_stdin(std::string_view data) {
    if (!impl_->stdin_w) return false;
    while (!data.empty()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 20));
        if (!WriteFile(impl_->stdin_w, data.data(), chunk, &written, nullptr)) return false;
        data.remove_prefix(written);
    }
    return true;
}

void Process::close_stdin() {
    if (impl_->stdin_w) {
        CloseHandle(impl_->stdin_w);
        impl_->stdin_w = nullptr;
    }
}

int Process::wait() {
    if (impl_->reaped) return impl_->exit_code;
    close_stdin();
    WaitForSingleObject(impl_->process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(impl_->process, &code);
    if (impl_->reader.joinable()) impl_->reader.join();
    trim_error(impl_->error_output);
    impl_->exit_code = static_cast<int>(code);
    impl_->reaped = true;
    return impl_->exit_code;
}

void Process::kill() {
    if (!impl_->reaped && impl_->process) TerminateProcess(impl_->process, 1);
}

#else  // POSIX

namespace {

[[noreturn]] void fail_errno(const std::string& what) {
    throw Error(what + ": " + std::strerror(errno));
}

// Moves a descriptor to 3 or above, so that placing the child's 0, 1 and 2
// never overwrites another of the child's descriptors.
int above_std(int fd) {
    if (fd > 2) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return moved;
}

struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    void reset(int next = -1) {
        if (fd >= 0) ::close(fd);
        fd = next;
    }
    int release() {
        const int out = fd;
        fd = -1;
        return out;
    }
};

void make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) fail_errno("pipe");
    read_end.reset(above_std(fds[0]));
    write_end.reset(above_std(fds[1]));
    if (read_end.fd < 0 || write_end.fd < 0) fail_errno("pipe");
}

// The child between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_child(const char* path, char* const* argv, int in_fd, int out_fd, int err_fd, int report_fd,
                             pid_t parent, int max_fd) {
    // Dies with the thread that started it; it may already be gone.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);

    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    // All source descriptors are 3 or above (above_std).
    if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) {
        const int e = errno;
        [[maybe_unused]] auto rc = ::write(report_fd, &e, sizeof e);
        ::_exit(127);
    }
    // The report pipe goes to 3 (closed by exec), every other descriptor is closed.
    if (report_fd != 3) {
        if (::dup2(report_fd, 3) < 0) ::_exit(127);
        report_fd = 3;
    }
    ::fcntl(report_fd, F_SETFD, FD_CLOEXEC);
    if (::syscall(SYS_close_range, 4u, ~0u, 0u) != 0)
        for (int fd = 4; fd < max_fd; ++fd) ::close(fd);

    ::execv(path, argv);
    const int e = errno;
    [[maybe_unused]] auto rc = ::write(report_fd, &e, sizeof e);
    ::_exit(127);
}

}  // namespace

struct Process::Impl {
    pid_t pid = -1;
    Fd stdin_w;
    Fd stderr_r;
    std::thread reader;
    std::string error_output;
    bool reaped = false;
    int exit_code = -1;
};

Process::Process(const std::filesystem::path& program, const std::vector<std::string>& args, Options options)
    : impl_(std::make_unique<Impl>()) {
    check_args(args);
    // Everything the child needs is prepared before fork.
    const std::string path = program.string();
    std::vector<std::string> arg_copy = args;
    std::vector<char*> argv;
    for (auto& a : arg_copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    const long open_max = ::sysconf(_SC_OPEN_MAX);
    const int max_fd = open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;

    Fd null_device;
    null_device.reset(above_std(::open("/dev/null", O_RDWR | O_CLOEXEC)));
    if (null_device.fd < 0) fail_errno("/dev/null");
    Fd stdin_r, stdin_w, stderr_r, stderr_w, report_r, report_w;
    if (options.stdin_pipe) make_pipe(stdin_r, stdin_w);
    make_pipe(stderr_r, stderr_w);
    make_pipe(report_r, report_w);
    const int child_in = options.stdin_pipe ? stdin_r.fd : null_device.fd;

    // No signal handler of the program may run in the child before exec.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) exec_child(path.c_str(), argv.data(), child_in, null_device.fd, stderr_w.fd, report_w.fd, parent, max_fd);
    const int fork_errno = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) {
        errno = fork_errno;
        fail_errno("fork");
    }

    report_w.reset();
    stdin_r.reset();
    stderr_w.reset();
    int child_errno = 0;
    ssize_t got;
    do got = ::read(report_r.fd, &child_errno, sizeof child_errno);
    while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof child_errno)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        throw Error(path + " konnte nicht gestartet werden: " + std::strerror(child_errno));
    }

    impl_->pid = pid;
    impl_->stdin_w.reset(stdin_w.release());
    impl_->stderr_r.reset(stderr_r.release());
    Impl* impl = impl_.get();
    impl_->reader = std::thread([impl] {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(impl->stderr_r.fd, buffer, sizeof buffer);
            if (n > 0) {
                append_error(impl->error_output, buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                break;
            }
        }
    });
}

Process::~Process() {
    if (!impl_->reaped) {
        kill();
        wait();
    }
}

bool Process::write_stdin(std::string_view data) {
    if (impl_->stdin_w.fd < 0) return false;
    // A reader that is gone gives EPIPE instead of killing the program: SIGPIPE
    // is blocked in this thread, and one it raised is taken back.
    sigset_t pipe_set, old, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigemptyset(&pending);
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    bool ok = true;
    while (!data.empty()) {
        const ssize_t n = ::write(impl_->stdin_w.fd, data.data(), data.size());
        if (n > 0) {
            data.remove_prefix(static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            if (errno == EPIPE && !was_pending) {
                const timespec zero{0, 0};
                while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
                }
            }
            ok = false;
            break;
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

void Process::close_stdin() { impl_->stdin_w.reset(); }

int Process::wait() {
    if (impl_->reaped) return impl_->exit_code;
    close_stdin();
    int status = 0;
    while (::waitpid(impl_->pid, &status, 0) < 0) {
        if (errno != EINTR) {
            status = 0;
            break;
        }
    }
    if (impl_->reader.joinable()) impl_->reader.join();
    trim_error(impl_->error_output);
    impl_->exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    impl_->reaped = true;
    return impl_->exit_code;
}

void Process::kill() {
    if (!impl_->reaped && impl_->pid > 0) ::kill(impl_->pid, SIGKILL);
}

#endif

const std::string& Process::error_output() const { return impl_->error_output; }

std::string Process::last_error_line() const { return last_nonblank_line(impl_->error_output); }

}  // namespace platform::subprocess
