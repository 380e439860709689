#include "job.h"

#include "failure.h"
#include "install.h"
#include "policy.h"
#include "release_check.h"
#include "storage.h"
#include "updater-resources.h"
#include "updater.h"

#include <windows.h>

#include <algorithm>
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

// Held while the run writes what it says or records: the watchdog, ending
// the run from its own thread, takes it and never gives it back (unless the
// run has ended, or an installer has started: then it stands down).
CRITICAL_SECTION run_lock;
bool run_ended = false;  // once run_job has recorded the run's end
bool installing = false; // once an installer has started

struct Locked {
    Locked() { EnterCriticalSection(&run_lock); }
    ~Locked() { LeaveCriticalSection(&run_lock); }
};

// What the job says: each step to the log and standard output, the end to
// the log and to standard output (or standard error for a failure).
class Report {
  public:
    explicit Report(UpdateLog& log) : log_(log) {}
    void step(const std::string& text)
    {
        Locked locked;
        last_step_ = text;
        log_.line(text);
        write(STD_OUTPUT_HANDLE, one_line(text) + "\n");
    }
    int end(int status, const std::string& text)
    {
        Locked locked;
        log_.line(text + " (status " + std::to_string(status) + ")");
        bool failed = status >= kUnreachable || status == 1;
        write(failed ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE,
              one_line((failed ? UPDATER_NAME ": " : "") + text) + "\n");
        return status;
    }
    // A download's progress, on a console only, in place.
    void progress(std::uint64_t done, std::uint64_t total)
    {
        Locked locked;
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

  public:
    std::string last_step_; // what the run was doing
};

struct Release {
    std::string name; // the target path
    FileInfo info;
};

// The releases of `kind` above `installed` within `pin` (part by part, as
// numbers), oldest first, among the targets that the top-level targets
// role lists.
std::vector<Release> candidates(const std::map<std::string, FileInfo>& targets,
                                const std::string& kind, const std::string& installed,
                                const std::string& pin)
{
    std::vector<std::pair<std::vector<unsigned long>, Release>> found;
    std::vector<unsigned long> lowest = *parse_version(installed);
    std::vector<unsigned long> parts = parse_pin(pin).value_or(std::vector<unsigned long>());
    for (const auto& [name, info] : targets) {
        std::optional<std::vector<unsigned long>> version = parse_version(info.release_version);
        if (info.kind != kind || !version || *version <= lowest || version->size() < parts.size() ||
            !std::equal(parts.begin(), parts.end(), version->begin()))
            continue;
        found.push_back({*version, Release{name, info}});
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Release> releases;
    for (auto& [version, release] : found)
        releases.push_back(release);
    return releases;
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

// How many builders' keys must each have signed a statement that names the
// installer before it runs (1: the targets role's signature alone, as TUF
// gives it). A build setting; the tests' copy may be built with another.
const int kRequiredBuilders = UPDATER_REQUIRED_BUILDERS;
static_assert(kRequiredBuilders >= 1, "at least one builder");
// A builder's statement: a few hundred bytes.
const std::uint64_t kMaxStatement = 64 * 1024;

// A run's end: its status and its last line. A step throws it to end the
// run there; run_job reports and records it.
struct End {
    int status;
    std::string message;
};

End repository_end(const Failure& failure, const char* stage)
{
    if (dynamic_cast<const Unreachable*>(&failure))
        return {kUnreachable, std::string("No update repository is reachable: ") + failure.what()};
    return {kUnverified, std::string("Verification failed: TUF ") + stage + ": " + failure.what() +
                             "; nothing ran"};
}

// What the record says of the versions: the one installed, and the newest
// that the repository offers this install (empty when none).
struct Versions {
    std::string installed = UPDATER_VERSION_STRING;
    std::string available;
};

// The bound on a whole run, a server that accepts and never answers
// included, whatever WinHTTP's own timeouts do: well inside the hour that
// the setup program's task gives a run, so that a run cut short is one that
// says so. A download of the installer at 1 Mbit/s takes a few minutes.
const DWORD kRunLimitMinutes = 30;

// Folders inside the install folder. The setup program keeps the previous
// version's files aside in its own while it installs, and leaves the
// running updater there; this updater puts its own running file aside in
// the other before the MSI's installer replaces it.
const wchar_t kSetupKept[] = L"~setup-kept";
const wchar_t kSetupNew[] = L"~setup-new";
const wchar_t kUpdaterKept[] = L"~update-kept";
// Held by the setup program and its uninstaller while they run.
const wchar_t kSetupMutex[] = L"Local\\" UPDATER_PRODUCT " setup";

// What the policy lets this run do.
struct Settings {
    std::uint32_t mode; // 1 notify, 2 automatic (0 ends the run)
    std::string url;    // the repository's metadata address
    std::string pin;
    std::uint32_t defer_days;
};

// Step 1, policy: the admin's, else the defaults: automatic for the setup
// program's installs, off for the MSI's (admins deploy those with their
// own tools) and for a folder that no installer manages. For the MSI's
// install, the machine's policy alone. A value that cannot be used turns
// updates off.
Policy policy_for(const Install& install)
{
    return read_policy(install.kind == InstallKind::msi,
                       install.kind == InstallKind::setup ? 2 : 0);
}

Settings read_settings(const Install& install, Report& report)
{
    Policy policy = policy_for(install);
    for (const std::string& line : describe(policy, false))
        report.step("Policy: " + line);
    if (std::optional<std::string> refused = refusal(policy))
        throw End{kOff, *refused};
    Settings settings{*policy.mode.number, *policy.url.text, policy.prefix.text.value_or(""),
                      *policy.defer_days.number};
    if (settings.mode == 0)
        throw End{kOff, policy.mode.source.empty()
                            ? "Updates are off for this kind of install unless a policy turns "
                              "them on"
                            : "Updates are off by policy (" + policy.mode.source + ")"};
    while (!settings.url.empty() && settings.url.back() == '/')
        settings.url.pop_back();
    if (settings.url.empty())
        throw End{kOff, "No update repository is set: this build names none, nor does a policy's "
                        "UpdateURL"};
    return settings;
}

// Whether a file of the install waits for a restart to be replaced, as
// Windows Installer leaves it after a status of 3010.
bool restart_pending(const Install& install)
{
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0,
                      KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
        return false;
    DWORD type = 0, size = 0;
    std::wstring names;
    if (RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, &type, nullptr, &size) ==
            ERROR_SUCCESS &&
        type == REG_MULTI_SZ) {
        names.resize(size / sizeof(wchar_t) + 1);
        RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, nullptr,
                         reinterpret_cast<BYTE*>(&names[0]), &size);
    }
    RegCloseKey(key);
    std::wstring inside = install.folder + L"\\";
    // Each name ends in a NUL (a deletion's destination is empty); `names`
    // ends in one more.
    for (size_t at = 0; at < names.size(); at += wcslen(names.c_str() + at) + 1) {
        std::wstring name = names.c_str() + at;
        if (!name.empty() && name[0] == L'!') // a destination to replace
            name = name.substr(1);
        if (name.rfind(L"\\??\\", 0) == 0)
            name = name.substr(4);
        if (name.size() > inside.size() &&
            CompareStringOrdinal(name.c_str(), int(inside.size()), inside.c_str(),
                                 int(inside.size()), TRUE) == CSTR_EQUAL)
            return true;
    }
    return false;
}

// The updater's folders for `install`, reading the repository at `url`.
Places places_of(const Install& install, const std::string& url)
{
    std::wstring update_folder = install.data_folder + L"\\update";
    Places places{update_folder + L"\\metadata", url, targets_url(url),
                  update_folder + L"\\downloads"};
    CreateDirectoryW(update_folder.c_str(), nullptr);
    CreateDirectoryW(places.metadata_dir.c_str(), nullptr);
    CreateDirectoryW(places.target_dir.c_str(), nullptr);
    return places;
}

// The first time, the publisher's root that the install shipped. The
// trusted root is never more trusted than the install's shipped root: it is
// that root, or one that the roots it trusts signed in turn, kept where only
// this account (per user) or only Administrators and SYSTEM (per machine)
// can write; a machine-wide folder found otherwise was moved aside unread
// (find_install), and this starts afresh.
void trust_first_root(const Install& install, const Places& places)
{
    std::wstring trusted_root = places.metadata_dir + L"\\root.json";
    if (GetFileAttributesW(trusted_root.c_str()) != INVALID_FILE_ATTRIBUTES)
        return;
    std::wstring shipped = install.folder + L"\\update-root.json";
    std::optional<std::string> root = read_file(shipped, Limits().root_max_length);
    if (!root)
        throw End{kUnverified, "This install has no update-root.json, so no update can be trusted"};
    try {
        TrustedMetadataSet check(*root, narrow(shipped), now_utc());
    } catch (const Failure& failure) {
        throw End{kUnverified,
                  std::string("Verification failed: ") + failure.what() + "; nothing ran"};
    }
    write_file_atomically(trusted_root, *root);
}

// Step 2, refresh: TUF's client workflow, root to targets.
void refresh(Updater& updater, Report& report, const std::string& url)
{
    report.step("Reading the update repository " + url);
    try {
        updater.refresh();
    } catch (const Failure& failure) {
        throw repository_end(failure, "metadata");
    }
}

// Step 3, choose: the newest release whose own deferral has passed (a
// newer one still deferred waits its turn), and whether this run may take
// it.
Release choose_release(const Updater& updater, const Install& install, const Settings& settings,
                       Versions& versions, Report& report)
{
    const std::string installed = versions.installed;
    std::vector<Release> found = candidates(updater.top_level_targets(), package_kind(install.kind),
                                            installed, settings.pin);
    if (found.empty())
        throw End{kUpToDate, settings.pin.empty()
                                 ? "Up to date: " + installed + " is the newest version"
                                 : "Up to date: no release within the pin " + settings.pin +
                                       " is above " + installed};
    {
        Locked locked;
        versions.available = found.back().info.release_version;
    }
    std::optional<Release> release;
    std::optional<std::uint64_t> first_due; // of the deferred releases
    std::string first_deferred;
    for (const Release& candidate : found) {
        std::optional<std::uint64_t> released = parse_utc_time(candidate.info.released);
        std::uint64_t due = released ? *released + settings.defer_days * kDay : 0;
        if (settings.defer_days == 0 || (released && now_utc() >= due))
            release = candidate;
        else if (released && (!first_due || due < *first_due))
            first_due = due, first_deferred = candidate.info.release_version;
    }
    std::string defer = " (UpdateDeferDays " + std::to_string(settings.defer_days) + ")";
    if (!release && !first_due)
        throw End{kWaiting, "The update to " + versions.available +
                                " waits: the policy defers updates and the release gives no "
                                "time of publication"};
    if (!release)
        throw End{kWaiting, "The update to " + first_deferred + " waits until " +
                                format_time(*first_due) + defer};
    const std::string& version = release->info.release_version;
    std::string from_to = installed + " to " + version;
    if (version != versions.available)
        report.step("Version " + versions.available + " is deferred" + defer + "; " + version +
                    " is not");
    report.step("Found version " + version + ": " + release->name);

    if (settings.mode == 1)
        throw End{kAvailable,
                  "An update is available: " + from_to + " (the policy asks to notify only)"};
    if (install.kind == InstallKind::other)
        throw End{kAvailable, "An update is available: " + from_to +
                                  " (this folder was not installed by the setup program or the "
                                  "MSI, so it is not updated in place)"};
    return *release;
}

// A builder's statement of the release, as the repository keeps it beside
// the release's files: by the builder's key id in the targets role.
struct Statement {
    std::string keyid;
    PublicKey key;
    std::optional<std::string> file; // none: that builder made none
    std::string unread;              // why it could not be read, if so
};

// The release's files as downloaded.
struct Downloaded {
    Release installer, provenance;
    std::wstring installer_path, provenance_path;
    std::vector<Statement> statements;
};

// The statements of the release beside its files, one for each key that the
// trusted root gives the targets role (a key listed under two ids once).
std::vector<Statement> fetch_statements(Updater& updater, const Release& release)
{
    std::vector<Statement> statements;
    const Metadata& root = updater.root();
    auto role = root.roles.find("targets");
    std::string folder = release.name.substr(0, release.name.rfind('/') + 1);
    if (!folder.empty())
        folder.pop_back();
    std::vector<Bytes> seen;
    for (const std::string& keyid :
         role == root.roles.end() ? std::vector<std::string>() : role->second.keyids) {
        auto key = root.keys.find(keyid);
        if (key == root.keys.end() ||
            std::find(seen.begin(), seen.end(), key->second.identity) != seen.end())
            continue;
        seen.push_back(key->second.identity);
        Statement statement{keyid, key->second, std::nullopt, std::string()};
        try {
            statement.file =
                updater.fetch_beside_targets(folder.empty() ? "builders" : folder + "/builders",
                                             keyid + ".intoto.jsonl", kMaxStatement);
        } catch (const Unreachable&) {
            throw;
        } catch (const Failure& failure) { // too long, cut short: not counted
            statement.unread = failure.what();
        }
        statements.push_back(std::move(statement));
    }
    return statements;
}

// The builders whose statements name the installer of SHA-256 `sha256`;
// each other statement is said, with why it does not count.
int count_builders(const std::vector<Statement>& statements, const std::string& sha256,
                   Report& report)
{
    int counted = 0;
    for (const Statement& statement : statements) {
        std::string who = "The builder of key " + statement.keyid.substr(0, 16);
        if (!statement.unread.empty()) {
            report.step(who + ": not counted: " + statement.unread);
            continue;
        }
        if (!statement.file) {
            report.step(who + " made no statement of this release");
            continue;
        }
        try {
            check_builder_statement(*statement.file, statement.key, sha256);
            report.step(who + " built it and confirms the installer");
            ++counted;
        } catch (const Failure& failure) {
            report.step(who + ": not counted: " + failure.what());
        }
    }
    return counted;
}

// Step 4, fetch: the installer and the release's provenance, each verified
// by TUF (the targets role's signature gives their lengths and hashes).
Downloaded fetch(Updater& updater, const Release& release, Report& report)
{
    const std::string& version = release.info.release_version;
    try {
        std::optional<Release> provenance =
            companion(updater.top_level_targets(), release, "provenance");
        if (!provenance)
            throw Failure("the repository lists no provenance for " + version);
        Downloaded files{release, *provenance, {}, {}, {}};
        for (Release* file : {&files.installer, &files.provenance}) {
            std::optional<FileInfo> info = updater.find_target(file->name);
            if (!info)
                throw Failure("no trusted role describes " + file->name);
            file->info = *info;
        }
        if (files.provenance.info.length > kMaxProvenance)
            throw Failure("the provenance of " + version + " is " +
                          std::to_string(files.provenance.info.length) + " bytes, more than the " +
                          std::to_string(kMaxProvenance) + " a provenance may be");
        report.step("Downloading " + release.name);
        updater.download_target(files.installer.name, files.installer.info, &files.installer_path);
        updater.download_target(files.provenance.name, files.provenance.info,
                                &files.provenance_path);
        if (kRequiredBuilders > 1)
            files.statements = fetch_statements(updater, release);
        return files;
    } catch (const Failure& failure) {
        throw repository_end(failure, "targets");
    }
}

// Step 5, verify: the held installer as TUF described it, signed by this
// updater's own certificate, and named by a provenance that the same
// certificate signed, for this updater's builder and source.
void verify(const HeldFile& installer, const Downloaded& files, Report& report)
{
    const Release& release = files.installer;
    std::string stage = "TUF";
    try {
        check_open_file(installer.handle, release.info, "the installer");
        auto sha256 = release.info.hashes.find("sha256");
        if (sha256 == release.info.hashes.end())
            throw Failure("the repository gives no SHA-256 of the installer");
        stage = "Authenticode";
        Bytes publisher = signer_certificate(own_path());
        if (publisher.empty())
            throw Failure("this updater carries no signature to compare the installer's with");
        check_authenticode(files.installer_path, installer.handle, publisher);
        report.step("Authenticode: the installer is signed by this updater's own certificate");
        stage = "provenance";
        std::optional<std::string> envelope =
            read_file(files.provenance_path, std::uint64_t(files.provenance.info.length));
        if (!envelope)
            throw Failure("the provenance file is gone");
        std::string name = release.name.substr(release.name.rfind('/') + 1);
        check_provenance(*envelope, publisher,
                         {name, sha256->second, UPDATER_BUILDER_ID, UPDATER_SOURCE_URI,
                          release.info.release_version});
        report.step("Provenance: signed, names the installer, the builder and source "
                    "of " UPDATER_VERSION_STRING ", and " +
                    release.info.release_version + " as the version built");
        if (kRequiredBuilders > 1) {
            stage = "builders";
            int counted = count_builders(files.statements, sha256->second, report);
            if (counted < kRequiredBuilders)
                throw Failure(std::to_string(counted) + " of the " +
                              std::to_string(kRequiredBuilders) +
                              " builders this install requires confirm the installer of " +
                              release.info.release_version);
            report.step("Builders: " + std::to_string(counted) +
                        " confirm the installer, as this install requires " +
                        std::to_string(kRequiredBuilders));
        }
#ifdef QUILLMESH_TEST_HOOKS
        // Tests only (never in a package): a command run between the checks
        // and the run, which tries to change the installer it is given.
        wchar_t hook[4096];
        DWORD length = GetEnvironmentVariableW(L"QUILLMESH_TEST_BEFORE_INSTALL", hook, 4096);
        if (length > 0 && length < 4096) {
            SetEnvironmentVariableW(L"QUILLMESH_TEST_INSTALLER", files.installer_path.c_str());
            run_and_wait(L"", hook);
        }
#endif
        stage = "TUF";
        check_open_file(installer.handle, release.info, "the installer, just before it runs,");
    } catch (const Failure& failure) {
        throw End{kUnverified,
                  "Verification failed: " + stage + ": " + failure.what() + "; nothing ran"};
    }
}

// Removes `path` and all it holds; false when something stays.
bool remove_tree(const std::wstring& path)
{
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = found.cFileName;
            if (name == L"." || name == L"..")
                continue;
            std::wstring inner = path + L"\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
                // A link goes itself; what it points to stays.
                if (!RemoveDirectoryW(inner.c_str()))
                    DeleteFileW(inner.c_str());
            } else if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                remove_tree(inner);
            } else {
                SetFileAttributesW(inner.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(inner.c_str());
            }
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    return RemoveDirectoryW(path.c_str());
}

bool exists(const std::wstring& path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// What a previous update left behind once it succeeded: the updater that
// this one replaced. The setup program's kept folder goes only when no
// setup runs and none was cut short (which leaves its new folder too: the
// next setup run deals with both).
void remove_previous_updater(const Install& install, Report& report)
{
    std::wstring kept = install.folder + L"\\" + kUpdaterKept;
    if (exists(kept) && remove_tree(kept))
        report.step("Removed the previous updater, kept aside in " + narrow(kUpdaterKept));
    if (install.kind != InstallKind::setup)
        return;
    kept = install.folder + L"\\" + kSetupKept;
    if (!exists(kept) || exists(install.folder + L"\\" + kSetupNew))
        return;
    HANDLE turn = CreateMutexW(nullptr, FALSE, kSetupMutex);
    bool setup_runs = !turn || GetLastError() == ERROR_ALREADY_EXISTS;
    if (!setup_runs && remove_tree(kept))
        report.step("Removed the previous version's files, kept aside in " + narrow(kSetupKept));
    if (turn)
        CloseHandle(turn);
}

// Step 6, install: runs the verified installer silently. Windows Installer
// replaces a file in use only at the next restart, so this updater's own
// running file goes aside first (Windows lets a running program's file be
// renamed): the next run removes it.
End install_release(const Install& install, const std::wstring& installer_path,
                    const std::string& version, Versions& versions, Report& report)
{
    std::string from_to = versions.installed + " to " + version;
    report.step("Installing " + version);
    {
        // From here the run is the installer's: the bound stands down
        // rather than end the run while an install is half done (and with
        // this updater's own file still aside).
        Locked locked;
        installing = true;
    }
    DWORD status;
    if (install.kind == InstallKind::setup) {
        // Silent, into this install's folder (NSIS takes /D= last, unquoted).
        status = run_and_wait(installer_path, quoted(installer_path) + L" /S /D=" + install.folder);
    } else {
        std::wstring self = own_path();
        std::wstring kept = install.folder + L"\\" + kUpdaterKept;
        std::wstring aside = kept + self.substr(self.rfind(L'\\'));
        CreateDirectoryW(kept.c_str(), nullptr);
        bool moved = MoveFileExW(self.c_str(), aside.c_str(), MOVEFILE_REPLACE_EXISTING);
        wchar_t system[MAX_PATH];
        GetSystemDirectoryW(system, MAX_PATH);
        std::wstring msiexec = std::wstring(system) + L"\\msiexec.exe";
        status = run_and_wait(msiexec, quoted(msiexec) + L" /i " + quoted(installer_path) +
                                           L" /qn /norestart");
        // A failed install leaves the previous version: its updater too.
        if (moved && !exists(self))
            MoveFileExW(aside.c_str(), self.c_str(), 0);
    }
    // The setup program's statuses are Windows Installer's where they mean
    // the same.
    Locked locked;
    switch (status) {
    case 0:
        versions.installed = version;
        return {kUpdated, "Updated from " + from_to};
    case ERROR_SUCCESS_REBOOT_REQUIRED:
        versions.installed = version;
        return {kUpdated, "Updated from " + from_to + "; a restart completes it"};
    case ERROR_INSTALL_ALREADY_RUNNING:
        return {kWaiting, "The connector (or another setup) is running: the update to " + version +
                              " waits for the next check"};
    default:
        return {kInstallerFailed,
                "The installer of " + version + " failed with status " + std::to_string(status)};
    }
}

// The steps in order, up to the run's end.
End run_steps(const Install& install, Versions& versions, Report& report)
{
    report.step("Checking for an update of " UPDATER_PRODUCT " " UPDATER_VERSION_STRING " in " +
                narrow(install.folder) + " (" + describe(install.kind) + ")");
    if (!install.data_folder_note.empty())
        report.step(install.data_folder_note);
    try {
        remove_previous_updater(install, report);
        Settings settings = read_settings(install, report);
        if (restart_pending(install))
            throw End{kWaiting, "An update of this install is done but for its files in use: a "
                                "restart completes it (nothing is installed again until then)"};
        Places places = places_of(install, settings.url);
        trust_first_root(install, places);

        WinHttpFetcher fetcher;
        Updater updater(places, fetcher);
        updater.on_progress(
            [&](std::uint64_t done, std::uint64_t total) { report.progress(done, total); });
        refresh(updater, report, settings.url);
        Release release = choose_release(updater, install, settings, versions, report);
        Downloaded files = fetch(updater, release, report);
        // From here to the end the installer is held: the bytes checked are
        // the bytes that run.
        HeldFile installer(files.installer_path);
        verify(installer, files, report);
        return install_release(install, files.installer_path, release.info.release_version,
                               versions, report);
    } catch (const End& end) {
        return end;
    } catch (const Failure& failure) {
        return {1, failure.what()};
    }
}

// Step 7, record: how the install stands, in the registry beside it, for
// the admin's tools (each value as the deploying guide gives it). Nothing
// for a folder that no installer manages.
void record(const Install& install, const End& end, const Versions& versions, Report& report)
{
    if (install.kind == InstallKind::other) {
        report.step("No status is recorded in the registry: no installer manages this folder");
        return;
    }
    std::wstring name = L"Software\\" UPDATER_PUBLISHER L"\\" UPDATER_PRODUCT L"\\UpdateStatus";
    HKEY root = install.kind == InstallKind::msi ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    HKEY key;
    LSTATUS made = RegCreateKeyExW(root, name.c_str(), 0, nullptr, 0,
                                   KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key, nullptr);
    if (made != ERROR_SUCCESS) {
        report.step(windows_error("Could not record the status in the registry", DWORD(made)));
        return;
    }
    SYSTEMTIME now;
    GetSystemTime(&now);
    char stamp[32];
    snprintf(stamp, sizeof stamp, "%04u-%02u-%02uT%02u:%02u:%02uZ", now.wYear, now.wMonth, now.wDay,
             now.wHour, now.wMinute, now.wSecond);
    // The message as update.log has it: one line, valid UTF-8.
    std::string message = one_line(end.message);
    auto text = [&](const wchar_t* value, const std::string& data) {
        std::wstring wide(data.size() + 1, L'\0');
        wide.resize(MultiByteToWideChar(CP_UTF8, 0, data.data(), int(data.size()), &wide[0],
                                        int(wide.size())));
        RegSetValueExW(key, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                       DWORD((wide.size() + 1) * sizeof(wchar_t)));
    };
    DWORD status = DWORD(end.status);
    text(L"LastCheck", stamp);
    RegSetValueExW(key, L"Status", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&status),
                   sizeof status);
    text(L"InstalledVersion", versions.installed);
    text(L"AvailableVersion", versions.available);
    text(L"Message", message);
    RegCloseKey(key);
}

// What the watchdog needs to end the run.
struct Watched {
    const Install* install;
    Versions* versions;
    Report* report;
    DWORD limit_ms;
};

// Ends the run, from its own thread, once its time is up: says so, records
// it, and exits with the lock held, so that nothing else is said after.
DWORD WINAPI watchdog(void* parameter)
{
    Watched& watched = *static_cast<Watched*>(parameter);
    Sleep(watched.limit_ms);
    EnterCriticalSection(&run_lock);
    if (run_ended || installing) {
        LeaveCriticalSection(&run_lock);
        return 0;
    }
    std::string minutes = watched.limit_ms % 60000
                              ? std::to_string(watched.limit_ms / 1000) + " seconds"
                              : std::to_string(watched.limit_ms / 60000) + " minutes";
    End end{kUnreachable, "The run did not end within " + minutes +
                              ", so it ends here (it was at: " + watched.report->last_step_ + ")"};
    record(*watched.install, end, *watched.versions, *watched.report);
    watched.report->end(end.status, end.message);
    ExitProcess(end.status);
}

DWORD run_limit_ms()
{
    DWORD limit = kRunLimitMinutes * 60 * 1000;
#ifdef QUILLMESH_TEST_HOOKS
    // Tests only (never in a package): the bound in seconds.
    wchar_t seconds[16];
    DWORD length = GetEnvironmentVariableW(L"QUILLMESH_TEST_RUN_LIMIT_SECONDS", seconds, 16);
    if (length > 0 && length < 16)
        limit = DWORD(wcstoul(seconds, nullptr, 10)) * 1000;
#endif
    return limit;
}

} // namespace

int run_job(const std::wstring& install_folder)
{
    crypto_init();
    InitializeCriticalSection(&run_lock);
    Install install = find_install(install_folder);
    UpdateLog log(install.data_folder + L"\\update.log");
    Report report(log);
    Versions versions;
    Watched watched{&install, &versions, &report, run_limit_ms()};
    HANDLE timer = CreateThread(nullptr, 0, watchdog, &watched, 0, nullptr);
    if (timer)
        CloseHandle(timer);
    End end = run_steps(install, versions, report);
    Locked locked;
    run_ended = true;
    record(install, end, versions, report);
    return report.end(end.status, end.message);
}

int show_policy(const std::wstring& install_folder)
{
    // Shown to anyone, elevated or not; nothing is written.
    Install install = find_install(install_folder, false);
    Policy policy = policy_for(install);
    // Each line escaped: a value quoted from the registry stays on its own.
    write_line(STD_OUTPUT_HANDLE, "Update policy (" UPDATER_POLICY_KEY ") for " +
                                      narrow(install.folder) + ", " + describe(install.kind) + ":");
    for (const std::string& line : describe(policy, true))
        write_line(STD_OUTPUT_HANDLE, "  " + line);
    if (std::optional<std::string> refused = refusal(policy))
        write_line(STD_OUTPUT_HANDLE, *refused);
    return 0;
}
