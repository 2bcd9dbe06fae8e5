// Child processes on Windows: CreateProcessW with a quoted command line, pipes
// for the standard streams, and one job object that ends them with the program.
#include "platform/subprocess.h"

#include "platform/subprocess_internal.h"
#include "platform/utf16.h"

#include <algorithm>
#include <thread>
#include <utility>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace platform::subprocess {

namespace {

std::wstring widen(std::string_view text) {
    auto wide = utf16::widen(text);
    if (!wide) throw Error("Ein Argument ist kein gültiges UTF-8");
    return std::move(*wide);
}

using utf16::narrow;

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
        while (ReadFile(impl->stderr_r, buffer, sizeof buffer, &n, nullptr) && n > 0) detail::append_error(impl->error_output, buffer, n);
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
    detail::trim_error(impl_->error_output);
    impl_->exit_code = static_cast<int>(code);
    impl_->reaped = true;
    return impl_->exit_code;
}

void Process::kill() {
    if (!impl_->reaped && impl_->process) TerminateProcess(impl_->process, 1);
}

const std::string& Process::error_output() const { return impl_->error_output; }

std::string Process::last_error_line() const { return last_nonblank_line(impl_->error_output); }

}  // namespace platform::subprocess
