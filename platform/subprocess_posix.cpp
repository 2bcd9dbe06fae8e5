// Child processes on Linux: fork and execv, the child tied to the starting
// thread by PR_SET_PDEATHSIG, its errors from before exec sent back through a pipe.
#include "platform/subprocess.h"

#include "platform/subprocess_internal.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform::subprocess::detail {

namespace {

[[noreturn]] void fail_errno(const char* call) {
    const int error = errno;
    throw Error({.kind = Failure::Kind::system_call,
                 .call = call,
                 .system_text = std::strerror(error),
                 .code = static_cast<unsigned long>(error)});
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

struct Child {
    pid_t pid = -1;
    Fd stdin_w;
    Fd stderr_r;
};

void ChildDeleter::operator()(Child* child) const { delete child; }

ChildPtr start(const std::filesystem::path& program, const std::vector<std::string>& args, const Options& options) {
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
        throw Error({.kind = Failure::Kind::not_started,
                     .program = path,
                     .system_text = std::strerror(child_errno),
                     .code = static_cast<unsigned long>(child_errno)});
    }

    ChildPtr child(new Child);
    child->pid = pid;
    child->stdin_w.reset(stdin_w.release());
    child->stderr_r.reset(stderr_r.release());
    return child;
}

bool write_input(Child& child, std::string_view data) {
    if (child.stdin_w.fd < 0) return false;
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
        const ssize_t n = ::write(child.stdin_w.fd, data.data(), data.size());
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

void close_input(Child& child) { child.stdin_w.reset(); }

size_t read_errors(Child& child, char* buffer, size_t size) {
    for (;;) {
        const ssize_t n = ::read(child.stderr_r.fd, buffer, size);
        if (n > 0) return static_cast<size_t>(n);
        if (n == 0 || errno != EINTR) return 0;
    }
}

int wait_for_exit(Child& child) {
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0) {
        if (errno != EINTR) {
            status = 0;
            break;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

void kill(Child& child) {
    if (child.pid > 0) ::kill(child.pid, SIGKILL);
}

}  // namespace platform::subprocess::detail
