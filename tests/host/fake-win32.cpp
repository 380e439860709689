/*
 * Implements the Win32 calls the launcher makes as plain functions that follow fake::script and
 * record into fake::seen, so the launcher's source runs unchanged in host tests. Each call appends
 * its name and key argument to seen.calls, in order. Handles are the addresses of four char
 * globals, turned back into names by handleName. Console input is a deque: GetConsoleProcessList
 * fills it from script.inputBefore, FlushConsoleInputBuffer replaces it with script.inputAfter,
 * and ReadConsoleInputA pops from it. Time is seen.clock, moved only by waits on the input handle,
 * and reset must run before each case.
 */
#include "fake-win32.h"

#include <string.h>
#include <sys/stat.h>

namespace fake {

Script script;
Seen seen;
// Only these variables' addresses matter: they are handed out as handles and compared, and their
// values are never read.
char processHandle;
char threadHandle;
char inputHandle;
char errorHandle;
// Set only by a failing CreateProcessA or GetExitCodeProcess, and cleared only by reset.
static DWORD lastError;

// Each event arrives this long into a wait for it.
static const ULONGLONG kEventDelay = 500;

// The clock starts at 1000000, so tests measure elapsed fake time as clock minus 1000000, e.g.
// five events read gives 1000000 + 5 * 500.
void reset()
{
    script = Script();
    seen = Seen();
    seen.clock = 1000000;
    lastError = 0;
}

INPUT_RECORD keyEvent(bool down, WORD virtualKey)
{
    INPUT_RECORD event{};
    event.EventType = KEY_EVENT;
    event.Event.KeyEvent.bKeyDown = down ? TRUE : FALSE;
    event.Event.KeyEvent.wRepeatCount = 1;
    event.Event.KeyEvent.wVirtualKeyCode = virtualKey;
    // Virtual key codes 'A' to 'Z' equal their letters, so only those keys get a character.
    event.Event.KeyEvent.uChar.AsciiChar = virtualKey >= 'A' && virtualKey <= 'Z' ? virtualKey : 0;
    return event;
}

INPUT_RECORD focusGained()
{
    INPUT_RECORD event{};
    event.EventType = FOCUS_EVENT;
    event.Event.FocusEvent.bSetFocus = TRUE;
    return event;
}

INPUT_RECORD mouseMoved()
{
    INPUT_RECORD event{};
    event.EventType = MOUSE_EVENT;
    event.Event.MouseEvent.dwMousePosition = {12, 5};
    event.Event.MouseEvent.dwEventFlags = 0x0001; // MOUSE_MOVED
    return event;
}

INPUT_RECORD windowResized()
{
    INPUT_RECORD event{};
    event.EventType = WINDOW_BUFFER_SIZE_EVENT;
    event.Event.WindowBufferSizeEvent.dwSize = {120, 30};
    return event;
}

// This is the size of the file behind the descriptor, which counts bytes written only because
// runLauncher sends stdout and stderr to fresh files; -1 when fstat fails.
static long bytesWritten(int fd)
{
    struct stat status;
    return fstat(fd, &status) == 0 ? static_cast<long>(status.st_size) : -1;
}

static std::string handleName(HANDLE handle)
{
    if (handle == &processHandle)
        return "process";
    if (handle == &threadHandle)
        return "thread";
    if (handle == &inputHandle)
        return "input";
    if (handle == &errorHandle)
        return "error";
    // NULL and any other pointer.
    return "unknown";
}

} // namespace fake

using namespace fake;

DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size)
{
    seen.calls.push_back(std::string("GetModuleFileNameA ") + (module ? "module" : "NULL") + " " +
                         std::to_string(size));
    // At most size - 1 bytes are copied, leaving room for the terminator; e.g. a 300-byte path in
    // a 260-byte buffer copies 259 bytes and returns 260, which the launcher treats as cut short.
    size_t copied = script.modulePath.size() < size ? script.modulePath.size() : size - 1;
    memcpy(fileName, script.modulePath.data(), copied);
    fileName[copied] = '\0';
    if (script.moduleLength >= 0)
        return static_cast<DWORD>(script.moduleLength);
    return script.modulePath.size() < size ? static_cast<DWORD>(copied) : size;
}

BOOL SetConsoleTitleA(LPCSTR title)
{
    seen.calls.push_back(std::string("SetConsoleTitleA ") + title);
    return TRUE;
}

BOOL CreateProcessA(LPCSTR applicationName, LPSTR commandLine,
                    LPSECURITY_ATTRIBUTES processAttributes, LPSECURITY_ATTRIBUTES threadAttributes,
                    BOOL inheritHandles, DWORD creationFlags, LPVOID environment,
                    LPCSTR currentDirectory, LPSTARTUPINFOA startupInfo,
                    LPPROCESS_INFORMATION processInformation)
{
    seen.calls.push_back("CreateProcessA");
    CreateProcessCall& call = seen.createProcess;
    call.applicationNameNull = applicationName == NULL;
    call.commandLine = commandLine;
    call.processAttributesNull = processAttributes == NULL;
    call.threadAttributesNull = threadAttributes == NULL;
    call.inheritHandles = inheritHandles;
    call.creationFlags = creationFlags;
    call.environmentNull = environment == NULL;
    call.currentDirectory = currentDirectory ? currentDirectory : "(null)";
    call.startupInfo = *startupInfo;
    // Both records are copied as passed in, before anything is written back, so tests see the
    // launcher's own values.
    call.processInformationOnEntry = *processInformation;
    // On failure processInformation is left as it came in and GetLastError will return
    // script.startError.
    if (!script.startSucceeds) {
        lastError = script.startError;
        return FALSE;
    }
    processInformation->hProcess = &processHandle;
    processInformation->hThread = &threadHandle;
    processInformation->dwProcessId = 100;
    processInformation->dwThreadId = 104;
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    seen.calls.push_back("WaitForSingleObject " + handleName(handle) + " " +
                         (milliseconds == INFINITE ? "INFINITE" : std::to_string(milliseconds)));
    // Waits on any other handle, including the process, succeed at once and cost no time.
    if (handle != &inputHandle)
        return WAIT_OBJECT_0;
    // An event arrives 500 into the wait only if one is queued and the wait lasts at least that
    // long; otherwise the whole timeout passes, e.g. a 60000 wait with nothing queued moves the
    // clock 60000 and times out.
    if (!seen.input.empty() && kEventDelay <= milliseconds) {
        seen.clock += kEventDelay;
        return WAIT_OBJECT_0;
    }
    seen.clock += milliseconds;
    return WAIT_TIMEOUT;
}

BOOL CloseHandle(HANDLE handle)
{
    seen.calls.push_back("CloseHandle " + handleName(handle));
    return TRUE;
}

BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode)
{
    seen.calls.push_back("GetExitCodeProcess " + handleName(process));
    if (!script.exitCodeKnown) {
        lastError = 6; // ERROR_INVALID_HANDLE
        return FALSE;
    }
    *exitCode = script.interpreterExitCode;
    return TRUE;
}

DWORD GetLastError(void)
{
    seen.calls.push_back("GetLastError");
    // Snapshots how much the launcher had written when it read the error, so tests can check
    // nothing was printed first.
    seen.stdoutBytesAtGetLastError = bytesWritten(1);
    seen.stderrBytesAtGetLastError = bytesWritten(2);
    return lastError;
}

HANDLE GetStdHandle(DWORD which)
{
    if (which == STD_INPUT_HANDLE)
        return &inputHandle;
    // Any other standard handle, including output, is NULL.
    return which == STD_ERROR_HANDLE ? &errorHandle : NULL;
}

DWORD GetConsoleProcessList(DWORD* processes, DWORD count)
{
    seen.calls.push_back("GetConsoleProcessList");
    for (DWORD i = 0; i < count && i < script.consoleProcesses; ++i)
        processes[i] = 100 + i;
    // Input typed before the launcher looks exists only when there is a console at all.
    if (script.consoleProcesses > 0) // the events typed so far
        seen.input.assign(script.inputBefore.begin(), script.inputBefore.end());
    // The full count is returned even when it exceeds the buffer, so a shared console reads as
    // more than one process.
    return script.consoleProcesses;
}

BOOL GetConsoleMode(HANDLE console, DWORD* mode)
{
    seen.calls.push_back("GetConsoleMode " + handleName(console));
    *mode = 0x1f7;
    // With no console every mode query fails; otherwise it succeeds only for input or error, each
    // as its script flag says.
    if (script.consoleProcesses == 0)
        return FALSE;
    return (console == &inputHandle && script.inputIsConsole) ||
           (console == &errorHandle && script.errorIsConsole);
}

BOOL FlushConsoleInputBuffer(HANDLE input)
{
    seen.calls.push_back("FlushConsoleInputBuffer " + handleName(input));
    // What was typed before is gone; what the user types now arrives.
    seen.input.assign(script.inputAfter.begin(), script.inputAfter.end());
    return TRUE;
}

BOOL ReadConsoleInputA(HANDLE input, INPUT_RECORD* buffer, DWORD length, DWORD* read)
{
    seen.calls.push_back("ReadConsoleInputA " + handleName(input));
    *read = 0;
    // Like the real call, it blocks for an event; here one must be there.
    if (seen.input.empty() || length == 0)
        return FALSE;
    *buffer = seen.input.front();
    // Failing on an empty queue, instead of blocking, ends the launcher's read loop.
    seen.input.pop_front();
    *read = 1;
    return TRUE;
}

ULONGLONG GetTickCount64(void)
{
    // The clock never moves by itself; only WaitForSingleObject on the input handle advances it.
    return seen.clock;
}
