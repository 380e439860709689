// A small Windows helper for the setup tests, for what a test cannot do
// from Linux through Wine's loader:
//
//   test-tool hold <file> <ready-file> [writable]
//       opens <file> with no sharing (as a program that holds it would), or
//       letting others read and write it but not delete it, creates
//       <ready-file>, and keeps the file open until it is killed
//   test-tool run <command line>
//       starts the command line exactly as given (as a package manager
//       starts an uninstall command), waits for that process alone and ends
//       with its exit status; the loader would quote arguments its own way.
//       It also writes "test-tool: exit status N" to stderr: a Unix caller
//       sees the status cut to 8 bits (3010 as 194)
//   test-tool texts <title>
//       writes the texts of the visible top-level windows whose title
//       starts with <title>, and of all their controls, one a line (UTF-8):
//       what a user reads on a page or in a message
//   test-tool captions
//       writes the captions that message boxes give their Retry and Cancel
//       buttons in the user's language, one a line (UTF-8)

#include <windows.h>

#include <stdio.h>
#include <wchar.h>

static void writeText(HWND window)
{
    wchar_t text[4096];
    char utf8[4 * 4096];
    GetWindowTextW(window, text, 4096);
    if (text[0] != L'\0' &&
        WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof utf8, NULL, NULL))
        printf("%s\n", utf8);
}

static BOOL CALLBACK writeControl(HWND control, LPARAM)
{
    if (IsWindowVisible(control))
        writeText(control);
    return TRUE;
}

static BOOL CALLBACK writeWindowIfTitled(HWND window, LPARAM title)
{
    wchar_t text[512];
    const wchar_t* prefix = (const wchar_t*)title;
    GetWindowTextW(window, text, 512);
    if (IsWindowVisible(window) && wcsncmp(text, prefix, wcslen(prefix)) == 0) {
        writeText(window);
        EnumChildWindows(window, writeControl, 0);
    }
    return TRUE;
}

// A message box with Retry and Cancel, shown by its own thread until the
// main thread has read its buttons.
static const wchar_t captionsTitle[] = L"test-tool captions";

static DWORD WINAPI showRetryCancel(void*)
{
    MessageBoxW(NULL, L"", captionsTitle, MB_RETRYCANCEL);
    return 0;
}

int wmain(int argc, wchar_t** argv)
{
    if (argc == 2 && wcscmp(argv[1], L"captions") == 0) {
        CloseHandle(CreateThread(NULL, 0, showRetryCancel, NULL, 0, NULL));
        HWND box = NULL;
        for (int tries = 0; !box && tries < 600; tries++, Sleep(100))
            box = FindWindowW(NULL, captionsTitle);
        if (!box) {
            fputs("test-tool: no message box appeared\n", stderr);
            return 73;
        }
        writeText(GetDlgItem(box, IDRETRY));
        writeText(GetDlgItem(box, IDCANCEL));
        return 0;
    }
    if (argc == 3 && wcscmp(argv[1], L"texts") == 0) {
        EnumWindows(writeWindowIfTitled, (LPARAM)argv[2]);
        return 0;
    }
    if ((argc == 4 || argc == 5) && wcscmp(argv[1], L"hold") == 0) {
        DWORD sharing = argc == 5 ? FILE_SHARE_READ | FILE_SHARE_WRITE : 0;
        HANDLE held = CreateFileW(argv[2], GENERIC_READ, sharing, NULL, OPEN_EXISTING, 0, NULL);
        if (held == INVALID_HANDLE_VALUE) {
            fprintf(stderr, "test-tool: cannot open the file, error %lu\n", GetLastError());
            return 70;
        }
        CloseHandle(CreateFileW(argv[3], GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL));
        Sleep(INFINITE);
    }
    if (argc == 3 && wcscmp(argv[1], L"run") == 0) {
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process;
        if (!CreateProcessW(NULL, argv[2], NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process)) {
            fprintf(stderr, "test-tool: cannot start it, error %lu\n", GetLastError());
            return 71;
        }
        WaitForSingleObject(process.hProcess, INFINITE);
        DWORD status = 72;
        GetExitCodeProcess(process.hProcess, &status);
        fprintf(stderr, "test-tool: exit status %lu\n", status);
        return (int)status;
    }
    fputs("usage: test-tool hold <file> <ready-file> [writable] | run <command line> | texts "
          "<title> | captions\n",
          stderr);
    return 64;
}
