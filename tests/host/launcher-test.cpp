// The launcher's source run on the host against fake Win32 calls, for what
// Wine cannot produce: an unavailable or backslash-free module path, the exact
// arguments of the start, the order of the calls around it, an interpreter
// whose exit code cannot be read, and the console input that ends the wait
// after a failure.

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fake-win32.h"

int launcher_main(); // the launcher's main, renamed for the host build

namespace {

const char kBanner[] = "Quillmesh Connector starting...\n\n";
const char kTitleCall[] = "SetConsoleTitleA Quillmesh Connector";
const char kFolderFailure[] = "Could not locate this program's folder.\n";
const char kPathFailure[] = "Unexpected install path.\n";
const char kStartFailure2[] = "Could not start the bundled Python (error 2).\n"
                              "Try double-clicking 'Run Connector.bat' in the same folder.\n";
const char kPrompt[] = "Press any key to close this window.\n";
const ULONGLONG kKeyWait = 60000;

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// Runs the launcher with stdout and stderr sent to files, as a redirected
// launcher's would be, so the fake can see what was written when.
Outcome runLauncher()
{
    char outPath[] = "/tmp/launcher-out-XXXXXX";
    char errPath[] = "/tmp/launcher-err-XXXXXX";
    int outFile = mkstemp(outPath), errFile = mkstemp(errPath);
    fflush(stdout);
    fflush(stderr);
    int savedOut = dup(1), savedErr = dup(2);
    dup2(outFile, 1);
    dup2(errFile, 2);

    int status = launcher_main();

    fflush(stdout);
    fflush(stderr);
    dup2(savedOut, 1);
    dup2(savedErr, 2);
    for (int fd : {savedOut, savedErr, outFile, errFile})
        close(fd);
    auto slurp = [](const char* path) {
        std::ifstream file(path, std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        unlink(path);
        return text.str();
    };
    return {status, slurp(outPath), slurp(errPath)};
}

class Launcher : public testing::Test {
  protected:
    void SetUp() override { fake::reset(); }
};

// Where the first call starting with `prefix` was made; -1: never.
long firstCall(const char* prefix)
{
    const std::vector<std::string>& calls = fake::seen.calls;
    for (size_t i = 0; i < calls.size(); ++i)
        if (calls[i].rfind(prefix, 0) == 0)
            return static_cast<long>(i);
    return -1;
}

bool waitedForInput()
{
    return firstCall("WaitForSingleObject input") >= 0;
}

struct EarlyFailure {
    const char* name;
    std::string modulePath;
    long moduleLength; // -1: what the platform returns for this path
    const char* message;
};

TEST_F(Launcher, EarlyFailuresLeaveTitleAloneAndPrintNoBanner)
{
    // A cut-short path is produced for real under Wine; these are not.
    const EarlyFailure cases[] = {
        {"path unavailable", "", 0, kFolderFailure},
        {"no backslash", "launcher.exe", -1, kPathFailure},
        {"forward slashes only", "C:/Tools/launcher.exe", -1, kPathFailure},
    };
    for (const EarlyFailure& c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        fake::script.modulePath = c.modulePath;
        fake::script.moduleLength = c.moduleLength;
        Outcome outcome = runLauncher();
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.err, c.message);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(firstCall("SetConsoleTitle"), -1);
        EXPECT_EQ(firstCall("CreateProcess"), -1);
    }
}

TEST_F(Launcher, StartsInterpreterWithExactlyTheDocumentedArguments)
{
    fake::script.modulePath = "D:\\Tools\\My Connector\\Quillmesh Connector.exe";
    Outcome outcome = runLauncher();

    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, kBanner);
    EXPECT_EQ(outcome.err, "");
    const fake::CreateProcessCall& call = fake::seen.createProcess;
    EXPECT_TRUE(call.applicationNameNull);
    EXPECT_EQ(call.commandLine, "\"D:\\Tools\\My Connector\\py\\python.exe\" "
                                "\"D:\\Tools\\My Connector\\quillmesh-connector.py\"");
    EXPECT_TRUE(call.processAttributesNull);
    EXPECT_TRUE(call.threadAttributesNull);
    EXPECT_EQ(call.inheritHandles, TRUE);
    EXPECT_EQ(call.creationFlags, 0u);
    EXPECT_TRUE(call.environmentNull);
    EXPECT_EQ(call.currentDirectory, "D:\\Tools\\My Connector");

    // The interpreter takes the console, its window and the standard
    // handles as they are: no window settings, no handles of our own.
    EXPECT_EQ(call.startupInfo.cb, sizeof(STARTUPINFOA));
    EXPECT_EQ(call.startupInfo.dwFlags, 0u);

    // The title is set before the start, so the interpreter's window shows
    // it; the exit code is read only once the interpreter has ended; both
    // handles are let go.
    EXPECT_GE(firstCall(kTitleCall), 0);
    EXPECT_LT(firstCall(kTitleCall), firstCall("CreateProcessA"));
    EXPECT_LT(firstCall("CreateProcessA"), firstCall("WaitForSingleObject process INFINITE"));
    EXPECT_LT(firstCall("WaitForSingleObject process INFINITE"),
              firstCall("GetExitCodeProcess process"));
    EXPECT_GE(firstCall("CloseHandle thread"), 0);
    EXPECT_GE(firstCall("CloseHandle process"), 0);
}

TEST_F(Launcher, StartFailureReportsTheStartsOwnErrorBeforeAnyOtherOutput)
{
    for (DWORD error : {2ul, 193ul, 4294967295ul}) {
        SCOPED_TRACE(error);
        fake::reset();
        fake::script.startSucceeds = false;
        fake::script.startError = error;
        Outcome outcome = runLauncher();
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.out, kBanner);
        EXPECT_EQ(outcome.err,
                  "Could not start the bundled Python (error " + std::to_string(error) +
                      ").\nTry double-clicking 'Run Connector.bat' in the same folder.\n");
        // The error is read before anything else is written (writing could
        // change it), and no handle of a start that failed is closed.
        EXPECT_EQ(fake::seen.stdoutBytesAtGetLastError, static_cast<long>(strlen(kBanner)));
        EXPECT_EQ(fake::seen.stderrBytesAtGetLastError, 0);
        EXPECT_EQ(firstCall("CloseHandle"), -1);
    }
}

// The three failures, as the fake produces them.
struct Failure {
    const char* name;
    void (*arrange)();
    const char* message;
};

const Failure kFailures[] = {
    {"folder failure", [] { fake::script.moduleLength = 0; }, kFolderFailure},
    {"path failure", [] { fake::script.modulePath = "launcher.exe"; }, kPathFailure},
    {"start failure",
     [] {
         fake::script.startSucceeds = false;
         fake::script.startError = 2;
     },
     kStartFailure2},
};

struct ConsoleCase {
    const char* name;
    DWORD consoleProcesses; // 0: no console at all
    bool inputIsConsole;
    bool errorIsConsole;
    bool holdsMessage;
};

const ConsoleCase kConsoles[] = {
    {"no console", 0, false, false, false},
    {"console shared with a shell", 2, true, true, false},
    {"own console, input redirected", 1, false, true, false},
    {"own console, error redirected", 1, true, false, false},
    {"own console, input and error from it", 1, true, true, true},
};

void arrangeConsole(const ConsoleCase& console)
{
    fake::script.consoleProcesses = console.consoleProcesses;
    fake::script.inputIsConsole = console.inputIsConsole;
    fake::script.errorIsConsole = console.errorIsConsole;
    fake::script.inputAfter = {fake::keyEvent(true)};
}

TEST_F(Launcher, FailureWaitsForAKeyOnlyInAConsoleOfItsOwn)
{
    for (const Failure& failure : kFailures) {
        for (const ConsoleCase& console : kConsoles) {
            SCOPED_TRACE(std::string(failure.name) + ", " + console.name);
            fake::reset();
            failure.arrange();
            arrangeConsole(console);
            Outcome outcome = runLauncher();
            EXPECT_EQ(outcome.status, 1);
            EXPECT_EQ(outcome.err,
                      std::string(failure.message) + (console.holdsMessage ? kPrompt : ""));
            EXPECT_EQ(waitedForInput(), console.holdsMessage);
            EXPECT_TRUE(fake::seen.input.empty() || !console.holdsMessage);
        }
    }
}

TEST_F(Launcher, ConnectorFailureIsHeldWithItsExitCodeOnlyInAConsoleOfItsOwn)
{
    const struct {
        DWORD exitCode;
        const char* note;
    } endings[] = {
        {1, "\nThe Quillmesh Connector ended with an error (exit code 1, 0x00000001).\n"},
        {0xC0000005, "\nThe Quillmesh Connector ended with an error "
                     "(exit code 3221225477, 0xC0000005).\n"},
        {0xFFFFFFFF, "\nThe Quillmesh Connector ended with an error "
                     "(exit code 4294967295, 0xFFFFFFFF).\n"},
    };
    for (const auto& ending : endings) {
        for (const ConsoleCase& console : kConsoles) {
            SCOPED_TRACE(std::to_string(ending.exitCode) + ", " + console.name);
            fake::reset();
            arrangeConsole(console);
            fake::script.interpreterExitCode = ending.exitCode;
            Outcome outcome = runLauncher();
            EXPECT_EQ(outcome.status, 0);
            EXPECT_EQ(outcome.out, kBanner);
            EXPECT_EQ(outcome.err, console.holdsMessage ? std::string(ending.note) +
                                                              "See the messages above.\n" + kPrompt
                                                        : "");
            EXPECT_EQ(waitedForInput(), console.holdsMessage);
            // The interpreter's handles are let go.
            EXPECT_GE(firstCall("CloseHandle thread"), 0);
            EXPECT_GE(firstCall("CloseHandle process"), 0);
        }
    }
}

TEST_F(Launcher, ConnectorEndingWellOrWithAnUnreadableStatusIsNotHeld)
{
    for (bool known : {true, false}) {
        SCOPED_TRACE(known ? "exit code 0" : "exit code unreadable");
        fake::reset();
        arrangeConsole(kConsoles[4]); // a console that would hold a failure
        fake::script.exitCodeKnown = known;
        fake::script.interpreterExitCode = known ? 0 : 3;
        Outcome outcome = runLauncher();
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.err, "");
        EXPECT_FALSE(waitedForInput());
    }
}

TEST_F(Launcher, OnlyARealKeyGoingDownAfterThePromptEndsTheWait)
{
    fake::script.modulePath = "launcher.exe";
    fake::script.consoleProcesses = 1;
    fake::script.inputIsConsole = true;
    // Typed before the prompt appeared: must not count.
    fake::script.inputBefore = {fake::keyEvent(true)};
    // Events with real payloads: a focus or mouse event read as a key event
    // would look like a key going down.
    fake::script.inputAfter = {fake::keyEvent(false), fake::mouseMoved(),   fake::focusGained(),
                               fake::windowResized(), fake::keyEvent(true), fake::keyEvent(true)};
    Outcome outcome = runLauncher();
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, std::string(kPathFailure) + kPrompt);
    // Five events read, the first key down among them ending the wait; the
    // second key down is left for whoever reads next.
    EXPECT_EQ(fake::seen.input.size(), 1u);
    EXPECT_EQ(fake::seen.clock, 1000000u + 5 * 500);
}

TEST_F(Launcher, ModifierAndLockKeysAloneNeverEndTheWait)
{
    fake::script.modulePath = "launcher.exe";
    fake::script.consoleProcesses = 1;
    fake::script.inputIsConsole = true;
    // Alt+Tab to another window: the console sees Alt go down, never the Tab.
    for (WORD key :
         {VK_MENU, VK_SHIFT, VK_CONTROL, VK_LWIN, VK_RWIN, VK_CAPITAL, VK_NUMLOCK, VK_SCROLL}) {
        fake::script.inputAfter.push_back(fake::keyEvent(true, key));
        fake::script.inputAfter.push_back(fake::keyEvent(false, key));
    }
    fake::script.inputAfter.push_back(fake::keyEvent(true));
    Outcome outcome = runLauncher();
    EXPECT_EQ(outcome.err, std::string(kPathFailure) + kPrompt);
    EXPECT_TRUE(fake::seen.input.empty());
    EXPECT_EQ(fake::seen.clock, 1000000u + 17 * 500);
}

TEST_F(Launcher, WaitEndsByItselfAfterAMinute)
{
    const std::vector<INPUT_RECORD> releasesOnly(400, fake::keyEvent(false));
    const struct {
        const char* name;
        std::vector<INPUT_RECORD> before, after;
    } cases[] = {
        {"nothing typed", {}, {}},
        {"a key typed before the prompt only", {fake::keyEvent(true)}, {}},
        {"a stream of events that are no key press", {}, releasesOnly},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        fake::script.moduleLength = 0;
        fake::script.consoleProcesses = 1;
        fake::script.inputIsConsole = true;
        fake::script.inputBefore = c.before;
        fake::script.inputAfter = c.after;
        Outcome outcome = runLauncher();
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.err, std::string(kFolderFailure) + kPrompt);
        EXPECT_EQ(fake::seen.clock - 1000000u, kKeyWait);
    }
}

} // namespace
