// A console program that the Windows tests start as a child, in place of
// ffmpeg and of the shell scripts the POSIX tests use. It reads its arguments
// as the C runtime hands them over (UTF-16) and reports what it received.
//
//   child_probe args FILE ARG...        writes each ARG as UTF-8 plus a NUL byte to FILE
//   child_probe fail CODE TEXT          writes TEXT to its error stream, exits with CODE
//   child_probe copy FILE               copies its standard input to FILE
//   child_probe close-input MS          closes its standard input, then sleeps MS ms
//   child_probe sleep MS                sleeps MS ms
//   child_probe pid-sleep FILE MS       writes its process id to FILE, then sleeps MS ms
//   child_probe report FILE             writes "job=0|1" to FILE: whether it runs in a job
//   child_probe hold FILE MS            opens FILE as a window saving into it does (others may
//                                       only read), writes FILE.held, then sleeps MS ms
//   child_probe -nostdin ... file:OUT   plays ffmpeg: OUT receives the argument count, a line
//                                       end, each argument plus a NUL byte, then the bytes of
//                                       the -i input (pipe:0 or file:PATH); as ffmpeg, it makes
//                                       OUT before it reads the input. A title tag that holds
//                                       "FAIL" makes it fail as ffmpeg does on bad input.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

namespace {

// Its own conversion, not platform/utf16: a fault there must not cancel out
// between the program that sends and the probe that reports.
std::string utf8(const std::wstring& text) {
    if (text.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

bool write_file(const std::wstring& path, const std::string& data) {
    FILE* f = _wfopen(path.c_str(), L"wb");
    if (!f) return false;
    const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    return std::fclose(f) == 0 && ok;
}

std::string read_stream(FILE* f) {
    std::string data;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) data.append(buffer, n);
    return data;
}

int fake_ffmpeg(int argc, wchar_t** argv) {
    std::string header = std::to_string(argc - 1) + "\n";
    std::wstring input;
    bool fail = false;
    for (int i = 1; i < argc; ++i) {
        header += utf8(argv[i]);
        header += '\0';
        if (std::wcscmp(argv[i], L"-i") == 0 && i + 1 < argc) input = argv[i + 1];
        if (std::wcscmp(argv[i], L"-metadata") == 0 && i + 1 < argc && std::wcsstr(argv[i + 1], L"FAIL")) fail = true;
    }
    if (fail) {
        // As ffmpeg says it: under the input's own name.
        std::fputs((utf8(input) + ": Invalid data found when processing input\n").c_str(), stderr);
        return 1;
    }
    const std::wstring output = argv[argc - 1];
    if (output.rfind(L"file:", 0) != 0) return 2;
    FILE* in = stdin;
    if (input.rfind(L"file:", 0) == 0) {
        in = _wfopen(input.c_str() + 5, L"rb");
        if (!in) {
            std::fputs("cannot open the input\n", stderr);
            return 1;
        }
    } else if (input != L"pipe:0") {
        return 2;
    }
    FILE* out = _wfopen(output.c_str() + 5, L"wb");
    bool ok = out && std::fwrite(header.data(), 1, header.size(), out) == header.size() && std::fflush(out) == 0;
    char buffer[65536];
    size_t n;
    while (ok && (n = std::fread(buffer, 1, sizeof buffer, in)) > 0) ok = std::fwrite(buffer, 1, n, out) == n;
    if (in != stdin) std::fclose(in);
    if (out && std::fclose(out) != 0) ok = false;
    return ok ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    if (argc < 2) return 2;
    const std::wstring mode = argv[1];
    if (mode == L"-nostdin") return fake_ffmpeg(argc, argv);
    if (mode == L"args" && argc >= 3) {
        std::string out;
        for (int i = 3; i < argc; ++i) {
            out += utf8(argv[i]);
            out += '\0';
        }
        return write_file(argv[2], out) ? 0 : 1;
    }
    if (mode == L"fail" && argc == 4) {
        std::fputs(utf8(argv[3]).c_str(), stderr);
        return _wtoi(argv[2]);
    }
    if (mode == L"copy" && argc == 3) return write_file(argv[2], read_stream(stdin)) ? 0 : 1;
    if (mode == L"close-input" && argc == 3) {
        std::fclose(stdin);
        CloseHandle(GetStdHandle(STD_INPUT_HANDLE));
        Sleep(static_cast<DWORD>(_wtoi(argv[2])));
        return 0;
    }
    if (mode == L"sleep" && argc == 3) {
        Sleep(static_cast<DWORD>(_wtoi(argv[2])));
        return 0;
    }
    if (mode == L"pid-sleep" && argc == 4) {
        if (!write_file(argv[2], std::to_string(GetCurrentProcessId()))) return 1;
        Sleep(static_cast<DWORD>(_wtoi(argv[3])));
        return 0;
    }
    if (mode == L"hold" && argc == 4) {
        HANDLE h = CreateFileW(argv[2], GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_HIDDEN, nullptr);
        if (h == INVALID_HANDLE_VALUE) return 1;
        if (!write_file(std::wstring(argv[2]) + L".held", "held")) return 1;
        Sleep(static_cast<DWORD>(_wtoi(argv[3])));
        CloseHandle(h);
        return 0;
    }
    if (mode == L"report" && argc == 3) {
        BOOL in_job = FALSE;
        IsProcessInJob(GetCurrentProcess(), nullptr, &in_job);
        return write_file(argv[2], in_job ? "job=1" : "job=0") ? 0 : 1;
    }
    return 2;
}
