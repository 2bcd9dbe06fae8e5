// Child processes on Windows: CreateProcessW with a quoted command line, pipes
// for the standard streams, and one job object that ends them with the program.
#include "platform/subprocess.h"

#include "platform/subprocess_internal.h"
#include "platform/utf16.h"

#include <algorithm>
#include <utility>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace platform::subprocess::detail {

namespace {

std::wstring widen(std::string_view text) {
    auto wide = utf16::widen(text);
    if (!wide) throw Error({.kind = Failure::Kind::not_utf8});
    return std::move(*wide);
}

using utf16::narrow;

// The system's words for an error code; empty when it has none.
std::string system_message(DWORD code) {
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the function stores the address of its own buffer here,
    // which is why a pointer to the pointer is passed under a cast. That buffer must go back
    // through LocalFree. Inserts are ignored because messages with placeholders such as %1 would
    // need arguments that are not at hand.
    wchar_t* buffer = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = n ? narrow(std::wstring_view(buffer, n)) : std::string();
    if (buffer) LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

[[noreturn]] void fail(Failure::Kind kind, DWORD code, std::string program, std::string call = {}) {
    throw Error({.kind = kind,
                 .program = std::move(program),
                 .call = std::move(call),
                 .system_text = system_message(code),
                 .code = code});
}

// GetLastError() is read while the arguments are built, before system_message() makes system calls
// that could replace the code.
[[noreturn]] void fail_call(const char* call = "") { fail(Failure::Kind::system_call, GetLastError(), {}, call); }

// One job object for the program's lifetime: the system closes it when the
// program ends, however it ends, and that kills every child in it.
HANDLE program_job() {
    // Made on the first call, and only once even when several threads start children together. A
    // failure is remembered as null, and start() then leaves its children outside any job. The
    // handle is deliberately left open: closing it would kill the children.
    static HANDLE job = [] {
        HANDLE h = CreateJobObjectW(nullptr, nullptr);
        if (h) {
            JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
            info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
            if (!SetInformationJobObject(h, JobObjectExtendedLimitInformation, &info, sizeof info)) {
                // Without the kill-on-close limit the job would serve no purpose, so it is given
                // up.
                CloseHandle(h);
                h = nullptr;
            }
        }
        return h;
    }();
    return job;
}

// Owns one handle until release(). Both "no handle" values are respected, since CreateFileW
// reports failure as INVALID_HANDLE_VALUE and the other calls leave null.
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

// Owns the process handle and the parent's pipe ends; stdin_w is null without an input pipe or
// after close_input(). Closing the process handle does not end the process.
struct Child {
    HANDLE process = nullptr;
    HANDLE stdin_w = nullptr;
    HANDLE stderr_r = nullptr;
    ~Child() {
        for (HANDLE h : {process, stdin_w, stderr_r})
            if (h) CloseHandle(h);
    }
};

void ChildDeleter::operator()(Child* child) const { delete child; }

ChildPtr start(const std::filesystem::path& program, const std::vector<std::string>& args, const Options& options) {
    // Refused before any handle is opened. The check looks at the program path, not at args[0],
    // which is merely the name the child sees.
    if (!is_windows_executable(narrow(program.wstring())))
        throw Error({.kind = Failure::Kind::needs_interpreter, .program = narrow(program.wstring())});
    const std::string command_line_utf8 = windows_command_line(args);
    // Not const, because CreateProcessW may write into the command line it is given.
    std::wstring command_line = widen(command_line_utf8);
    const std::wstring application = program.wstring();

    // Everything created with these attributes can be inherited, which the child's ends need. The
    // parent's ends have the flag taken off again below.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HandleGuard null_device, stdin_r, stdin_w, stderr_r, stderr_w;
    null_device.h = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                OPEN_EXISTING, 0, nullptr);
    if (null_device.h == INVALID_HANDLE_VALUE) fail_call("NUL");
    if (options.stdin_pipe) {
        if (!CreatePipe(&stdin_r.h, &stdin_w.h, &inherit, 0)) fail_call("Pipe");
        // If a child held a copy of this end, closing ours would not end its input and it would
        // wait for more for ever.
        SetHandleInformation(stdin_w.h, HANDLE_FLAG_INHERIT, 0);
    }
    if (!CreatePipe(&stderr_r.h, &stderr_w.h, &inherit, 0)) fail_call("Pipe");
    SetHandleInformation(stderr_r.h, HANDLE_FLAG_INHERIT, 0);

    // Only these handles reach the child, not whatever else is inheritable.
    HANDLE child_stdin = options.stdin_pipe ? stdin_r.h : null_device.h;
    // stdin_r stands last so that a count of 2 leaves it out when there is no input pipe. The null
    // device then serves as both input and output but is listed once.
    HANDLE inherited[3] = {null_device.h, stderr_w.h, stdin_r.h};
    const DWORD inherited_count = options.stdin_pipe ? 3 : 2;
    SIZE_T attr_size = 0;
    // This first call is meant to fail: it only reports the size the list needs, and the second
    // call fills the buffer.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
    std::vector<unsigned char> attr_buffer(attr_size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buffer.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) fail_call();
    // Declared after attr_buffer, so the list is deleted before the memory that holds it. It also
    // covers the exits by exception below.
    struct AttrGuard {
        LPPROC_THREAD_ATTRIBUTE_LIST a;
        ~AttrGuard() { DeleteProcThreadAttributeList(a); }
    } attr_guard{attrs};
    if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, inherited_count * sizeof(HANDLE),
                                   nullptr, nullptr))
        fail_call();

    STARTUPINFOEXW si{};
    // The size of the extended structure, which has to go together with
    // EXTENDED_STARTUPINFO_PRESENT; otherwise the handle list would not be read.
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = child_stdin;
    si.StartupInfo.hStdOutput = null_device.h;
    si.StartupInfo.hStdError = stderr_w.h;
    si.lpAttributeList = attrs;

    PROCESS_INFORMATION pi{};
    const DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
    // The program is passed apart from the command line, so the system does not have to work out
    // its path from the quoted text. Inheritance must be TRUE for the handle list to take effect.
    if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                        &si.StartupInfo, &pi)) {
        // Taken before narrow() could change it.
        const DWORD code = GetLastError();
        fail(Failure::Kind::not_started, code, narrow(program.wstring()));
    }
    // In the job before it runs a single instruction. Should the system refuse
    // (an old Windows inside a foreign job), the child still runs; it is only
    // left to end by itself when the program is killed.
    if (HANDLE job = program_job()) AssignProcessToJobObject(job, pi.hProcess);
    // The child was created suspended and would never run without this call.
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);

    ChildPtr child(new Child);
    child->process = pi.hProcess;
    child->stdin_w = stdin_w.release();
    child->stderr_r = stderr_r.release();
    // The child's ends close here, so its exit ends the reads.
    stdin_r.reset();
    stderr_w.reset();
    return child;
}

bool write_input(Child& child, std::string_view data) {
    if (!child.stdin_w) return false;
    while (!data.empty()) {
        DWORD written = 0;
        // The size must fit a DWORD, so data goes out in pieces of at most 1 MiB: 2.5 MiB takes
        // writes of 1, 1 and 0.5 MiB. The loop advances by what was really written, not by the
        // piece's size.
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 20));
        if (!WriteFile(child.stdin_w, data.data(), chunk, &written, nullptr)) return false;
        data.remove_prefix(written);
    }
    return true;
}

void close_input(Child& child) {
    if (child.stdin_w) {
        CloseHandle(child.stdin_w);
        child.stdin_w = nullptr;
    }
}

size_t read_errors(Child& child, char* buffer, size_t size) {
    DWORD n = 0;
    // Once the last write end is closed, ReadFile fails with a broken pipe. That is the normal end
    // of the stream, and the 0 ends the reader thread's loop.
    if (!ReadFile(child.stderr_r, buffer, static_cast<DWORD>(size), &n, nullptr)) return 0;
    return n;
}

int wait_for_exit(Child& child) {
    WaitForSingleObject(child.process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(child.process, &code);
    // Codes above the int range turn negative: 0xC0000005, an access violation, is returned as
    // -1073741819.
    return static_cast<int>(code);
}

void kill(Child& child) {
    // The 1 becomes the exit code that wait() returns for a child ended this way.
    if (child.process) TerminateProcess(child.process, 1);
}

}  // namespace platform::subprocess::detail
