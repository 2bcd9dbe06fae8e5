// For tests/windows/start_checks.sh, built there with MinGW-w64 and run under
// Wine beside the program: waits up to 60 s for a top-level window titled
// ARGV[1] (a message box), writes the texts of its child windows to standard
// output in UTF-8, one a line, and presses its OK button. Exits 1 when no
// such window appears.
#include <windows.h>

#include <string>

namespace {

void write_utf8(const std::wstring& text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), n, nullptr,
                        nullptr);
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
              nullptr);
}

BOOL CALLBACK print_child(HWND child, LPARAM) {
    const int length = GetWindowTextLengthW(child);
    if (length > 0) {
        std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
        text.resize(static_cast<std::size_t>(GetWindowTextW(child, text.data(), length + 1)));
        write_utf8(text + L"\n");
    }
    return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) return 2;
    HWND box = nullptr;
    for (int i = 0; i < 600 && !box; ++i) {
        box = FindWindowW(nullptr, argv[1]);
        if (!box || !IsWindowVisible(box)) {
            box = nullptr;
            Sleep(100);
        }
    }
    if (!box) return 1;
    Sleep(500);  // its texts are in place once it shows
    EnumChildWindows(box, print_child, 0);
    if (HWND ok = GetDlgItem(box, IDOK)) SendMessageW(ok, BM_CLICK, 0, 0);
    else PostMessageW(box, WM_COMMAND, IDOK, 0);
    return 0;
}
