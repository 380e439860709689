// Host-side stand-in for <windows.h>: just the types and the calls the
// launcher makes, so its source compiles unchanged on Linux against the fake
// in fake-win32.cpp. Layouts follow the real records field for field.
#pragma once

#include <stddef.h>

typedef int BOOL;
typedef unsigned char BYTE;
typedef unsigned short WORD;
// As unsigned long, DWORD matches the launcher's %lu and %08lX formats; on a 64-bit Linux host it
// is wider than on Windows.
typedef unsigned long DWORD;
typedef unsigned long long ULONGLONG;
typedef char CHAR;
// Sixteen bits as on Windows, unlike Linux wchar_t.
typedef unsigned short WCHAR;
typedef void* HANDLE;
typedef HANDLE HMODULE;
typedef void* LPVOID;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef BYTE* LPBYTE;

#define TRUE 1
#define FALSE 0
// INFINITE is all ones in 32 bits; the fake compares the timeout against it to print INFINITE.
#define INFINITE 0xFFFFFFFFul
#define WAIT_OBJECT_0 0ul
#define WAIT_TIMEOUT 258ul
// These only need to differ from each other: GetStdHandle compares against them.
#define STD_INPUT_HANDLE ((DWORD)-10)
#define STD_ERROR_HANDLE ((DWORD)-12)
#define KEY_EVENT 0x0001
#define MOUSE_EVENT 0x0002
#define WINDOW_BUFFER_SIZE_EVENT 0x0004
#define FOCUS_EVENT 0x0010
#define VK_SHIFT 0x10
#define VK_CONTROL 0x11
#define VK_MENU 0x12
#define VK_CAPITAL 0x14
#define VK_LWIN 0x5B
#define VK_RWIN 0x5C
#define VK_NUMLOCK 0x90
#define VK_SCROLL 0x91

// Left incomplete, since security attributes are only ever passed as NULL.
typedef struct _SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;

// Every field is declared so that sizeof, which the launcher stores in cb and tests compare
// against, counts the whole record.
typedef struct _STARTUPINFOA {
    DWORD cb;
    LPSTR lpReserved;
    LPSTR lpDesktop;
    LPSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
} STARTUPINFOA, *LPSTARTUPINFOA;

typedef struct _PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
} PROCESS_INFORMATION, *LPPROCESS_INFORMATION;

typedef struct _KEY_EVENT_RECORD {
    BOOL bKeyDown;
    WORD wRepeatCount;
    WORD wVirtualKeyCode;
    WORD wVirtualScanCode;
    // AsciiChar shares storage with UnicodeChar; keyEvent sets only AsciiChar.
    union {
        WCHAR UnicodeChar;
        CHAR AsciiChar;
    } uChar;
    DWORD dwControlKeyState;
} KEY_EVENT_RECORD;

typedef struct _COORD {
    short X;
    short Y;
} COORD;

typedef struct _MOUSE_EVENT_RECORD {
    COORD dwMousePosition;
    DWORD dwButtonState;
    DWORD dwControlKeyState;
    DWORD dwEventFlags;
} MOUSE_EVENT_RECORD;

typedef struct _WINDOW_BUFFER_SIZE_RECORD {
    COORD dwSize;
} WINDOW_BUFFER_SIZE_RECORD;

typedef struct _FOCUS_EVENT_RECORD {
    BOOL bSetFocus;
} FOCUS_EVENT_RECORD;

// As in the real record, the events share one union: a focus event's
// bSetFocus lies where a key event's bKeyDown does.
typedef struct _INPUT_RECORD {
    // Says which union member holds the event; the launcher reads KeyEvent only after checking for
    // KEY_EVENT.
    WORD EventType;
    union {
        KEY_EVENT_RECORD KeyEvent;
        MOUSE_EVENT_RECORD MouseEvent;
        WINDOW_BUFFER_SIZE_RECORD WindowBufferSizeEvent;
        FOCUS_EVENT_RECORD FocusEvent;
    } Event;
} INPUT_RECORD;

// These have C++ linkage and are defined in the global namespace in fake-win32.cpp, so the
// launcher's calls bind to them.
DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size);
BOOL SetConsoleTitleA(LPCSTR title);
BOOL CreateProcessA(LPCSTR applicationName, LPSTR commandLine,
                    LPSECURITY_ATTRIBUTES processAttributes, LPSECURITY_ATTRIBUTES threadAttributes,
                    BOOL inheritHandles, DWORD creationFlags, LPVOID environment,
                    LPCSTR currentDirectory, LPSTARTUPINFOA startupInfo,
                    LPPROCESS_INFORMATION processInformation);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
BOOL CloseHandle(HANDLE handle);
BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode);
DWORD GetLastError(void);
HANDLE GetStdHandle(DWORD which);
DWORD GetConsoleProcessList(DWORD* processes, DWORD count);
BOOL GetConsoleMode(HANDLE console, DWORD* mode);
BOOL FlushConsoleInputBuffer(HANDLE input);
BOOL ReadConsoleInputA(HANDLE input, INPUT_RECORD* buffer, DWORD length, DWORD* read);
ULONGLONG GetTickCount64(void);
