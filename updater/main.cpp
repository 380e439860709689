// Quillmesh Update: a client of The Update Framework (TUF 1.0). It keeps a
// folder of trusted metadata up to date from a repository, and downloads
// targets only once metadata that a threshold of trusted keys signed
// describes them, by length and hashes.
//
//   [--wait]
//   policy
//   --metadata-dir DIR init ROOT_FILE
//   --metadata-dir DIR --metadata-url URL refresh
//   --metadata-dir DIR --metadata-url URL --target-name PATH [...]
//       [--target-base-url URL] --target-dir DIR download
//
// Without a command it checks for an update of the install it sits in and
// applies it (job.h lists its statuses); --wait keeps the window open at the
// end, for the Start Menu shortcut. The commands' options come in any order
// before the command. Status 0 on success, 1 with one message on standard
// error on any failure.

#include "failure.h"
#include "install.h"
#include "job.h"
#include "storage.h"
#include "updater-resources.h"
#include "updater.h"

#include <windows.h>

#include <string>
#include <vector>

static const char kUsage[] =
    "usage: \"" UPDATER_NAME "\" [--wait]\n"
    "       \"" UPDATER_NAME "\" policy\n"
    "       \"" UPDATER_NAME "\" --metadata-dir DIR init ROOT_FILE\n"
    "       \"" UPDATER_NAME "\" --metadata-dir DIR --metadata-url URL refresh\n"
    "       \"" UPDATER_NAME "\" --metadata-dir DIR --metadata-url URL --target-name PATH "
    "[--target-name PATH ...] [--target-base-url URL] --target-dir DIR download";

// A command line this program does not take: its one line, then the usage.
struct UsageError : Failure {
    using Failure::Failure;
};

// Set for the Start Menu shortcut's window, which closes when this ends.
static bool wait_at_end = false;

static void wait_for_enter()
{
    DWORD read;
    char line[256];
    write_line(STD_OUTPUT_HANDLE, "Press Enter to close this window.");
    ReadFile(GetStdHandle(STD_INPUT_HANDLE), line, sizeof line, &read, nullptr);
}

struct Arguments {
    std::wstring metadata_dir, target_dir;
    bool wait = false;
    std::string metadata_url, target_base_url;
    std::vector<std::string> target_names;
    std::string command;
    std::vector<std::wstring> operands;
};

static Arguments parse_arguments(int argc, wchar_t** argv)
{
    Arguments arguments;
    int i = 1;
    for (; i < argc && wcsncmp(argv[i], L"--", 2) == 0; i += 2) {
        std::wstring option = argv[i];
        if (option == L"--wait") {
            arguments.wait = true;
            --i;
            continue;
        }
        if (i + 1 >= argc)
            throw UsageError(narrow(option) + " needs a value");
        std::wstring value = argv[i + 1];
        if (option == L"--metadata-dir")
            arguments.metadata_dir = value;
        else if (option == L"--metadata-url")
            arguments.metadata_url = narrow(value);
        else if (option == L"--target-name")
            arguments.target_names.push_back(narrow(value));
        else if (option == L"--target-base-url")
            arguments.target_base_url = narrow(value);
        else if (option == L"--target-dir")
            arguments.target_dir = value;
        else
            throw UsageError("unknown option " + narrow(option));
    }
    if (i >= argc)
        return arguments; // the job
    arguments.command = narrow(argv[i]);
    for (++i; i < argc; ++i)
        arguments.operands.push_back(argv[i]);

    auto need = [&](bool given, const char* option) {
        if (!given)
            throw UsageError(arguments.command + " needs " + option);
    };
    size_t operands = arguments.command == "init" ? 1 : 0;
    if (arguments.command != "init" && arguments.command != "refresh" &&
        arguments.command != "download" && arguments.command != "policy")
        throw UsageError("unknown command " + arguments.command);
    if (arguments.operands.size() != operands)
        throw UsageError(arguments.command + " takes " +
                         (operands ? "one file" : std::string("no operand")));
    if (arguments.command == "policy")
        return arguments;
    need(!arguments.metadata_dir.empty(), "--metadata-dir");
    if (arguments.command != "init")
        need(!arguments.metadata_url.empty(), "--metadata-url");
    if (arguments.command == "download") {
        need(!arguments.target_names.empty(), "--target-name");
        need(!arguments.target_dir.empty(), "--target-dir");
        for (const std::string& name : arguments.target_names)
            if (name.empty())
                throw Failure("--target-name needs a target path");
    }
    return arguments;
}

static int run(int argc, wchar_t** argv)
{
    Arguments arguments = parse_arguments(argc, argv);
    if (arguments.command.empty()) {
        // A console of its own is the task scheduler's (or a double-click's):
        // the check runs out of sight, its steps in the log. The Start Menu
        // shortcut asks to see them, and to keep the window (--wait).
        DWORD processes[2];
        if (!arguments.wait && GetConsoleProcessList(processes, 2) == 1)
            ShowWindow(GetConsoleWindow(), SW_HIDE);
        wait_at_end = arguments.wait;
        return run_job(own_folder());
    }
    if (arguments.command == "policy") {
        // What the admin's policy sets, as this updater reads it.
        return show_policy(own_folder());
    }
    crypto_init();
    CreateDirectoryW(arguments.metadata_dir.c_str(), nullptr);
    if (arguments.command == "init") {
        std::wstring file = arguments.operands[0];
        std::optional<std::string> root = read_file(file, Limits().root_max_length);
        if (!root)
            throw Failure("no such file: " + narrow(file));
        // Refused unless it is a root that its own keys signed.
        TrustedMetadataSet check(*root, narrow(file), now_utc());
        write_file_atomically(arguments.metadata_dir + L"\\root.json", *root);
        write_line(STD_OUTPUT_HANDLE, "Trusting root version " +
                                          std::to_string(check.root().version) + " from " +
                                          narrow(file));
        return 0;
    }

    WinHttpFetcher fetcher;
    // The targets beside the metadata unless told otherwise.
    std::string target_base_url = arguments.target_base_url.empty()
                                      ? targets_url(arguments.metadata_url)
                                      : arguments.target_base_url;
    Places places{arguments.metadata_dir, arguments.metadata_url, target_base_url,
                  arguments.target_dir};
    Updater updater(places, fetcher);
    updater.refresh();
    if (arguments.command == "refresh") {
        write_line(STD_OUTPUT_HANDLE, "The trusted metadata is up to date.");
        return 0;
    }
    CreateDirectoryW(arguments.target_dir.c_str(), nullptr);
    for (const std::string& name : arguments.target_names) {
        std::optional<FileInfo> info = updater.find_target(name);
        if (!info)
            throw Failure("no trusted metadata describes the target " + name);
        std::wstring stored;
        bool downloaded = updater.download_target(name, *info, &stored);
        write_line(STD_OUTPUT_HANDLE, (downloaded ? "Downloaded " : "Already up to date: ") + name +
                                          " (" + narrow(stored) + ")");
    }
    return 0;
}

int wmain(int argc, wchar_t** argv)
{
    int status = 1;
    try {
        status = run(argc, argv);
    } catch (const UsageError& failure) {
        write_line(STD_ERROR_HANDLE, std::string(UPDATER_NAME ": ") + failure.what());
        write_text(STD_ERROR_HANDLE, std::string(kUsage) + "\n");
    } catch (const Failure& failure) {
        write_line(STD_ERROR_HANDLE, std::string(UPDATER_NAME ": ") + failure.what());
    } catch (const std::bad_alloc&) {
        write_line(STD_ERROR_HANDLE, UPDATER_NAME ": out of memory");
    } catch (const std::exception& error) {
        write_line(STD_ERROR_HANDLE,
                   std::string(UPDATER_NAME ": unexpected error: ") + error.what());
    }
    if (wait_at_end)
        wait_for_enter();
    return status;
}
