#include "job.h"

#include "failure.h"
#include "install.h"
#include "policy.h"
#include "release_check.h"
#include "storage.h"
#include "updater-resources.h"
#include "updater.h"

#include <windows.h>

#include <optional>
#include <vector>

namespace {

// update.log: one line per step. Past 1 MiB it becomes update.log.1 (the
// one before that goes), so it never holds more than about 2 MiB.
class UpdateLog {
  public:
    explicit UpdateLog(const std::wstring& path)
    {
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) &&
            (data.nFileSizeHigh || data.nFileSizeLow > kMaxSize))
            MoveFileExW(path.c_str(), (path + L".1").c_str(), MOVEFILE_REPLACE_EXISTING);
        file_ = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    ~UpdateLog()
    {
        if (file_ != INVALID_HANDLE_VALUE)
            CloseHandle(file_);
    }
    void line(const std::string& text)
    {
        SYSTEMTIME now;
        GetSystemTime(&now);
        char stamp[48];
        snprintf(stamp, sizeof stamp, "%04u-%02u-%02uT%02u:%02u:%02uZ [%lu] ", now.wYear,
                 now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, GetCurrentProcessId());
        std::string entry = stamp + one_line(text) + "\r\n";
        DWORD written;
        if (file_ != INVALID_HANDLE_VALUE)
            WriteFile(file_, entry.data(), DWORD(entry.size()), &written, nullptr);
    }

  private:
    static const DWORD kMaxSize = 1024 * 1024;
    HANDLE file_;
};

// What the job says: each step to the log and standard output, the end to
// the log and to standard output (or standard error for a failure).
class Report {
  public:
    explicit Report(UpdateLog& log) : log_(log) {}
    void step(const std::string& text)
    {
        log_.line(text);
        write(STD_OUTPUT_HANDLE, one_line(text) + "\n");
    }
    int end(int status, const std::string& text)
    {
        log_.line(text + " (status " + std::to_string(status) + ")");
        bool failed = status >= kUnreachable;
        write(failed ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE,
              one_line((failed ? UPDATER_NAME ": " : "") + text) + "\n");
        return status;
    }
    // A download's progress, on a console only, in place.
    void progress(std::uint64_t done, std::uint64_t total)
    {
        DWORD mode;
        int percent = total ? int(done * 100 / total) : 100;
        if (percent == shown_ || !GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode))
            return;
        shown_ = percent;
        char text[96];
        snprintf(text, sizeof text, "\r  %3d%% of %.1f MB", percent, double(total) / 1e6);
        write_text(STD_OUTPUT_HANDLE, std::string(text) + (done == total ? "\n" : ""));
    }

  private:
    // (First ends a progress line that a download cut short left open.)
    void write(DWORD which, const std::string& text)
    {
        if (shown_ >= 0 && shown_ < 100)
            write_text(STD_OUTPUT_HANDLE, "\n");
        shown_ = -1;
        write_text(which, text);
    }
    UpdateLog& log_;
    int shown_ = -1;
};

// A failure while reading the repository: none reachable, or a refusal of
// TUF's at `stage`.
int repository_failure(Report& report, const Failure& failure, const char* stage)
{
    if (dynamic_cast<const Unreachable*>(&failure))
        return report.end(kUnreachable,
                          std::string("No update repository is reachable: ") + failure.what());
    return report.end(kUnverified, std::string("Verification failed: TUF ") + stage + ": " +
                                       failure.what() + "; nothing ran");
}

// "1.10.2" as {1, 10, 2}; nothing when it is not digits and dots.
std::optional<std::vector<unsigned long>> parse_version(const std::string& text)
{
    std::vector<unsigned long> parts;
    size_t at = 0;
    while (true) {
        size_t end = text.find('.', at);
        std::string part = text.substr(at, end == std::string::npos ? end : end - at);
        if (part.empty() || part.size() > 9 || part.find_first_not_of("0123456789") != part.npos)
            return std::nullopt;
        parts.push_back(std::stoul(part));
        if (end == std::string::npos)
            return parts;
        at = end + 1;
    }
}

struct Release {
    std::string name; // the target path
    FileInfo info;
};

// The newest release of `kind` above `installed` whose version begins with
// `pin`, among the targets that the top-level targets role lists.
std::optional<Release> choose(const std::map<std::string, FileInfo>& targets,
                              const std::string& kind, const std::string& installed,
                              const std::string& pin)
{
    std::optional<Release> best;
    std::vector<unsigned long> best_version = *parse_version(installed);
    for (const auto& [name, info] : targets) {
        std::optional<std::vector<unsigned long>> version = parse_version(info.release_version);
        if (info.kind != kind || !version || info.release_version.rfind(pin, 0) != 0 ||
            *version <= best_version)
            continue;
        best = Release{name, info};
        best_version = *version;
    }
    return best;
}

// The release's file of `kind` beside `release` (in its folder).
std::optional<Release> companion(const std::map<std::string, FileInfo>& targets,
                                 const Release& release, const std::string& kind)
{
    std::string folder = release.name.substr(0, release.name.rfind('/') + 1);
    for (const auto& [name, info] : targets)
        if (info.kind == kind && info.release_version == release.info.release_version &&
            name.compare(0, folder.size(), folder) == 0 &&
            name.find('/', folder.size()) == std::string::npos)
            return Release{name, info};
    return std::nullopt;
}

// The file, held open from its first check to the end of the run: read and
// run by others, never written, renamed or deleted meanwhile.
struct HeldFile {
    explicit HeldFile(const std::wstring& path)
        : handle(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr))
    {
        if (handle == INVALID_HANDLE_VALUE)
            throw Failure(windows_error("could not open the installer", GetLastError()));
    }
    ~HeldFile() { CloseHandle(handle); }
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
    HANDLE handle;
};

bool elevated()
{
    HANDLE token;
    TOKEN_ELEVATION elevation{};
    DWORD size = sizeof elevation;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    bool is = GetTokenInformation(token, TokenElevation, &elevation, size, &size) &&
              elevation.TokenIsElevated;
    CloseHandle(token);
    return is;
}

// Runs `command_line` (`program` first on it, or found from it when empty),
// waits, and returns its exit status.
DWORD run_and_wait(const std::wstring& program, std::wstring command_line)
{
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.empty() ? nullptr : program.c_str(), &command_line[0], nullptr,
                        nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        throw Failure(windows_error("could not start " + narrow(program), GetLastError()));
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 1;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hProcess);
    return status;
}

std::wstring quoted(const std::wstring& text)
{
    return L"\"" + text + L"\"";
}

const std::uint64_t kDay = 24ull * 3600 * 10000000; // in FILETIME units

// A release's provenance is read whole: a few kilobytes, never this much.
const std::int64_t kMaxProvenance = 16 * 1024 * 1024;

} // namespace

int run_job(const std::wstring& install_folder)
{
    crypto_init();
    Install install = find_install(install_folder);
    UpdateLog log(install.data_folder + L"\\update.log");
    Report report(log);
    const std::string installed = UPDATER_VERSION_STRING;
    const std::string kind = package_kind(install.kind);
    report.step("Checking for an update of " UPDATER_PRODUCT " " + installed + " in " +
                narrow(install.folder) + " (" + describe(install.kind) + ")");

    // The admin's policy, else the defaults: automatic for the setup
    // program's installs, off for the MSI's (admins deploy those with their
    // own tools) and for a folder that no installer manages.
    Policy policy = read_policy();
    for (const std::string& line : describe(policy))
        if (line.find("not set") == std::string::npos)
            report.step("Policy: " + line);
    if (!policy.mode.ignored.empty())
        return report.end(kOff,
                          "Updates are off: the policy's UpdateMode is " + policy.mode.ignored);
    std::uint32_t mode = policy.mode.number.value_or(install.kind == InstallKind::setup ? 2 : 0);
    if (mode == 0)
        return report.end(kOff, policy.mode.source.empty()
                                    ? "Updates are off for this kind of install unless a "
                                      "policy turns them on"
                                    : "Updates are off by policy (" + policy.mode.source + ")");
    std::string url = policy.url.text.value_or(UPDATER_DEFAULT_URL);
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    if (url.empty())
        return report.end(kOff, "No update repository is set: the policy's UpdateURL names none");

    std::wstring update_folder = install.data_folder + L"\\update";
    Places places{update_folder + L"\\metadata", url, targets_url(url),
                  update_folder + L"\\downloads"};
    CreateDirectoryW(update_folder.c_str(), nullptr);
    CreateDirectoryW(places.metadata_dir.c_str(), nullptr);
    CreateDirectoryW(places.target_dir.c_str(), nullptr);
    // The first time, the publisher's root that the install shipped.
    std::wstring trusted_root = places.metadata_dir + L"\\root.json";
    if (GetFileAttributesW(trusted_root.c_str()) == INVALID_FILE_ATTRIBUTES) {
        std::wstring shipped = install.folder + L"\\update-root.json";
        std::optional<std::string> root = read_file(shipped, Limits().root_max_length);
        if (!root)
            return report.end(kUnverified, "This install has no update-root.json, so no "
                                           "update can be trusted");
        try {
            TrustedMetadataSet check(*root, narrow(shipped), now_utc());
        } catch (const Failure& failure) {
            return report.end(kUnverified, std::string("Verification failed: ") + failure.what() +
                                               "; nothing ran");
        }
        write_file_atomically(trusted_root, *root);
    }

    report.step("Reading the update repository " + url);
    WinHttpFetcher fetcher;
    Updater updater(places, fetcher);
    updater.on_progress(
        [&](std::uint64_t done, std::uint64_t total) { report.progress(done, total); });
    try {
        updater.refresh();
    } catch (const Failure& failure) {
        return repository_failure(report, failure, "metadata");
    }

    std::string pin = policy.prefix.text.value_or("");
    std::optional<Release> release = choose(updater.top_level_targets(), kind, installed, pin);
    if (!release)
        return report.end(kUpToDate, "Up to date: " + installed + " is the newest version" +
                                         (pin.empty() ? "" : " within the pin " + pin));
    const std::string& version = release->info.release_version;
    std::string from_to = installed + " to " + version;
    report.step("Found version " + version + ": " + release->name);

    if (policy.defer_days.number && *policy.defer_days.number > 0) {
        std::optional<std::uint64_t> released = parse_utc_time(release->info.released);
        if (!released)
            return report.end(kWaiting, "The update to " + version +
                                            " waits: the policy defers updates and the "
                                            "release gives no time of publication");
        std::uint64_t due = *released + *policy.defer_days.number * kDay;
        if (now_utc() < due)
            return report.end(kWaiting, "The update to " + version + " waits until " +
                                            format_time(due) + " (UpdateDeferDays " +
                                            std::to_string(*policy.defer_days.number) + ")");
    }
    if (mode == 1)
        return report.end(kAvailable, "An update is available: " + from_to +
                                          " (the policy asks to notify only)");
    if (install.kind == InstallKind::other)
        return report.end(kAvailable, "An update is available: " + from_to +
                                          " (this folder was not installed by the setup "
                                          "program or the MSI, so it is not updated in place)");
    if (install.kind == InstallKind::msi && !elevated())
        return report.end(kAvailable, "An update is available: " + from_to +
                                          " (installing it for all users needs an "
                                          "administrator)");

    // Download the installer and the release's provenance, each verified by
    // TUF (the targets role's signature gives their lengths and hashes).
    std::optional<Release> provenance =
        companion(updater.top_level_targets(), *release, "provenance");
    std::wstring installer_path, provenance_path;
    try {
        if (!provenance)
            throw Failure("the repository lists no provenance for " + version);
        for (Release* file : {&*release, &*provenance}) {
            std::optional<FileInfo> info = updater.find_target(file->name);
            if (!info)
                throw Failure("no trusted role describes " + file->name);
            file->info = *info;
        }
        if (provenance->info.length > kMaxProvenance)
            throw Failure("the provenance of " + version + " is " +
                          std::to_string(provenance->info.length) + " bytes, more than the " +
                          std::to_string(kMaxProvenance) + " a provenance may be");
        report.step("Downloading " + release->name);
        updater.download_target(release->name, release->info, &installer_path);
        updater.download_target(provenance->name, provenance->info, &provenance_path);
    } catch (const Failure& failure) {
        return repository_failure(report, failure, "targets");
    }

    // From here to the end the installer is held: the bytes checked are the
    // bytes that run.
    HeldFile installer(installer_path);
    std::string stage = "TUF";
    try {
        check_open_file(installer.handle, release->info, "the installer");
        auto sha256 = release->info.hashes.find("sha256");
        if (sha256 == release->info.hashes.end())
            throw Failure("the repository gives no SHA-256 of the installer");
        stage = "Authenticode";
        Bytes publisher = signer_certificate(own_path());
        if (publisher.empty())
            throw Failure("this updater carries no signature to compare the installer's with");
        check_authenticode(installer_path, installer.handle, publisher);
        report.step("Authenticode: the installer is signed by this updater's own certificate");
        stage = "provenance";
        std::optional<std::string> envelope =
            read_file(provenance_path, std::uint64_t(provenance->info.length));
        if (!envelope)
            throw Failure("the provenance file is gone");
        std::string name = release->name.substr(release->name.rfind('/') + 1);
        check_provenance(*envelope, publisher,
                         {name, sha256->second, UPDATER_BUILDER_ID, UPDATER_SOURCE_URI});
        report.step("Provenance: signed, names the installer and the builder and source of " +
                    installed);
#ifdef QUILLMESH_TEST_HOOKS
        // Tests only (never in a package): a command run between the checks
        // and the run, which tries to change the installer it is given.
        wchar_t hook[4096];
        DWORD length = GetEnvironmentVariableW(L"QUILLMESH_TEST_BEFORE_INSTALL", hook, 4096);
        if (length > 0 && length < 4096) {
            SetEnvironmentVariableW(L"QUILLMESH_TEST_INSTALLER", installer_path.c_str());
            run_and_wait(L"", hook);
        }
#endif
        stage = "TUF";
        check_open_file(installer.handle, release->info, "the installer, just before it runs,");
    } catch (const Failure& failure) {
        return report.end(kUnverified, "Verification failed: " + stage + ": " + failure.what() +
                                           "; nothing ran");
    }

    report.step("Installing " + version);
    DWORD status;
    if (install.kind == InstallKind::setup) {
        // Silent, into this install's folder (NSIS takes /D= last, unquoted).
        status = run_and_wait(installer_path, quoted(installer_path) + L" /S /D=" + install.folder);
    } else {
        wchar_t system[MAX_PATH];
        GetSystemDirectoryW(system, MAX_PATH);
        std::wstring msiexec = std::wstring(system) + L"\\msiexec.exe";
        status = run_and_wait(msiexec, quoted(msiexec) + L" /i " + quoted(installer_path) +
                                           L" /qn /norestart");
    }
    // The setup program's statuses are Windows Installer's where they mean
    // the same.
    switch (status) {
    case 0:
        return report.end(kUpdated, "Updated from " + from_to);
    case ERROR_SUCCESS_REBOOT_REQUIRED:
        return report.end(kUpdated, "Updated from " + from_to + "; a restart completes it");
    case ERROR_INSTALL_ALREADY_RUNNING:
        return report.end(kWaiting, "The connector (or another setup) is running: the update to " +
                                        version + " waits for the next check");
    default:
        return report.end(kInstallerFailed, "The installer of " + version + " failed with status " +
                                                std::to_string(status));
    }
}
