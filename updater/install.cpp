#include "install.h"

#include "failure.h"
#include "storage.h"
#include "updater-resources.h"

#include <windows.h>

#include <aclapi.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

std::wstring full_path(const std::wstring& path)
{
    DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    std::wstring full(size, L'\0');
    full.resize(GetFullPathNameW(path.c_str(), size, &full[0], nullptr));
    while (full.size() > 3 && (full.back() == L'\\' || full.back() == L'/'))
        full.pop_back();
    return full;
}

bool same_folder(const std::wstring& a, const std::wstring& b)
{
    return !a.empty() && !b.empty() &&
           CompareStringOrdinal(full_path(a).c_str(), -1, full_path(b).c_str(), -1, TRUE) ==
               CSTR_EQUAL;
}

std::wstring registry_text(HKEY root, const wchar_t* key, const wchar_t* name,
                           DWORD kinds = RRF_RT_REG_SZ)
{
    wchar_t text[MAX_PATH * 4];
    DWORD size = sizeof text - sizeof(wchar_t);
    if (RegGetValueW(root, key, name, kinds | RRF_SUBKEY_WOW6464KEY, nullptr, text, &size) !=
        ERROR_SUCCESS)
        return std::wstring();
    return text;
}

// A folder as Windows names it for this account or machine: never from the
// environment, which whoever started this program chose.
std::wstring known_folder(const KNOWNFOLDERID& id, const char* name)
{
    PWSTR path = nullptr;
    HRESULT result = SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &path);
    std::wstring folder = SUCCEEDED(result) && path ? path : L"";
    CoTaskMemFree(path);
    if (folder.size() < 3)
        throw Failure(std::string("Windows does not name the folder ") + name);
    return folder;
}

// %ProgramData% as Windows names it, checked against where the machine's
// registry puts it (with %SystemDrive% as the Windows folder's drive), so
// that no variable of this process's environment can move it.
std::wstring program_data()
{
    std::wstring folder = known_folder(FOLDERID_ProgramData, "ProgramData");
    std::wstring listed = registry_text(
        HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList",
        L"ProgramData", RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND);
    wchar_t windows[MAX_PATH];
    UINT length = GetSystemWindowsDirectoryW(windows, MAX_PATH);
    const std::wstring variable = L"%SystemDrive%";
    if (length >= 2 && windows[1] == L':' &&
        CompareStringOrdinal(listed.c_str(), int(std::min(listed.size(), variable.size())),
                             variable.c_str(), -1, TRUE) == CSTR_EQUAL)
        listed = std::wstring(windows, 2) + listed.substr(variable.size());
    if (!same_folder(folder, listed))
        throw Failure("Windows names " + narrow(folder) + " as ProgramData, and the registry " +
                      (listed.empty() ? std::string("names none") : narrow(listed)) +
                      ": the machine-wide update folder is not used");
    return folder;
}

// Creates each missing folder of `path` (a per-user install's).
void create_folders(const std::wstring& path)
{
    for (size_t at = path.find(L'\\', 3); at != std::wstring::npos; at = path.find(L'\\', at + 1))
        CreateDirectoryW(path.substr(0, at).c_str(), nullptr);
    if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        throw Failure(windows_error("could not create " + narrow(path), GetLastError()));
}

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

struct LocalFreer {
    void operator()(void* memory) const { LocalFree(memory); }
};
using LocalMemory = std::unique_ptr<void, LocalFreer>;

// Owned by Administrators; SYSTEM and Administrators may do anything,
// users may read.
const wchar_t kMachineRights[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;BU)";

// Rights that change a folder or what is in it; and those that can remove,
// rename or re-permit what is in it.
const ACCESS_MASK kWriting = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                             FILE_WRITE_ATTRIBUTES | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                             WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED;
const ACCESS_MASK kReplacing =
    FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_ALL | MAXIMUM_ALLOWED;

std::string sid_text(PSID sid)
{
    wchar_t* text = nullptr;
    if (!sid || !ConvertSidToStringSidW(sid, &text))
        return "an account that cannot be named";
    LocalMemory held(text);
    return narrow(text);
}

// The folder itself, never what a link in its place points to; left open
// to others as it was.
HANDLE open_folder(const std::wstring& path)
{
    return CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                       nullptr);
}

// The accounts that a machine-wide folder may belong to and be written by:
// SYSTEM, Administrators, and the owner of %ProgramData% itself (SYSTEM on
// Windows), who could replace anything beneath it anyway.
class MachineAccounts {
  public:
    explicit MachineAccounts(const std::wstring& program_data)
    {
        for (WELL_KNOWN_SID_TYPE type : {WinLocalSystemSid, WinBuiltinAdministratorsSid}) {
            BYTE sid[SECURITY_MAX_SID_SIZE];
            DWORD size = sizeof sid;
            if (CreateWellKnownSid(type, nullptr, sid, &size))
                sids_.emplace_back(sid, sid + size);
        }
        HANDLE folder = CreateFileW(program_data.c_str(), READ_CONTROL,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        PSID owner = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        DWORD error = folder == INVALID_HANDLE_VALUE
                          ? GetLastError()
                          : GetSecurityInfo(folder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                            &owner, nullptr, nullptr, nullptr, &descriptor);
        if (folder != INVALID_HANDLE_VALUE)
            CloseHandle(folder);
        LocalMemory held(descriptor);
        if (error != ERROR_SUCCESS || !owner)
            throw Failure(
                windows_error("could not read the owner of " + narrow(program_data), error));
        BYTE* bytes = static_cast<BYTE*>(owner);
        sids_.emplace_back(bytes, bytes + GetLengthSid(owner));
    }
    bool contains(PSID sid) const
    {
        for (const std::vector<BYTE>& known : sids_)
            if (EqualSid(sid, const_cast<BYTE*>(known.data())))
                return true;
        return false;
    }

  private:
    std::vector<std::vector<BYTE>> sids_;
};

// Why the folder open as `folder` is not the machine's, or "" when it is.
// `whole`: nobody else may write to it or to what it holds; else (the
// publisher's folder above) nobody else may remove, rename or re-permit it
// or what it holds.
std::string not_the_machines(HANDLE folder, const MachineAccounts& machine, bool whole)
{
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(folder, FileAttributeTagInfo, &tag, sizeof tag))
        return windows_error("its attributes cannot be read", GetLastError());
    if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return "it is a link (a symbolic link, junction or mount point)";
    if (!(tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return "it is not a folder";
    PSID owner = nullptr;
    PACL rights = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD error = GetSecurityInfo(folder, SE_FILE_OBJECT,
                                  OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                  nullptr, &rights, nullptr, &descriptor);
    LocalMemory held(descriptor);
    if (error != ERROR_SUCCESS)
        return windows_error("its owner and rights cannot be read", error);
    if (!owner || !machine.contains(owner))
        return "it is owned by " + sid_text(owner);
    if (!rights)
        return "it has no rights set, so anyone may write to it";
    for (DWORD i = 0; i < rights->AceCount; ++i) {
        ACE_HEADER* entry = nullptr;
        if (!GetAce(rights, i, reinterpret_cast<void**>(&entry)))
            return "its rights cannot be read";
        if (entry->AceType == ACCESS_DENIED_ACE_TYPE ||
            (!whole && (entry->AceFlags & INHERIT_ONLY_ACE)))
            continue;
        if (entry->AceType != ACCESS_ALLOWED_ACE_TYPE)
            return "its rights hold an entry of a kind this updater does not read";
        auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(entry);
        PSID sid = &allowed->SidStart;
        if ((allowed->Mask & (whole ? kWriting : kReplacing)) && !machine.contains(sid))
            return "its rights let " + sid_text(sid) + " write to it";
    }
    return std::string();
}

// Why the folder at `path` is not the machine's, or "" when it is; when it
// is missing, it is made the machine's first.
std::string check_folder(const std::wstring& path, const MachineAccounts& machine, bool whole)
{
    HANDLE folder = open_folder(path);
    DWORD error = GetLastError();
    if (folder == INVALID_HANDLE_VALUE &&
        (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)) {
        SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
                kMachineRights, SDDL_REVISION_1, &attributes.lpSecurityDescriptor, nullptr))
            throw Failure(
                windows_error("could not describe the update folder's rights", GetLastError()));
        LocalMemory held(attributes.lpSecurityDescriptor);
        if (!CreateDirectoryW(path.c_str(), &attributes) && GetLastError() != ERROR_ALREADY_EXISTS)
            throw Failure(windows_error("could not create " + narrow(path), GetLastError()));
        folder = open_folder(path);
        error = GetLastError();
    }
    if (folder == INVALID_HANDLE_VALUE)
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                   ? "its name is taken by something that is not there, such as a broken link"
                   : windows_error("it cannot be opened", error);
    std::string why = not_the_machines(folder, machine, whole);
    CloseHandle(folder);
    return why;
}

// Makes the publisher's folder, the per-machine data folder and the update
// folders in it the machine's, as check_folder tells. Those found otherwise
// are moved aside, the whole data folder with them, unread, and made anew
// (twice at most). Returns what was moved, for the log.
std::string machine_data_folder(const std::wstring& program_data, const std::wstring& data_folder)
{
    MachineAccounts machine(program_data);
    std::wstring publisher = data_folder.substr(0, data_folder.rfind(L'\\'));
    std::wstring update = data_folder + L"\\update";
    const std::pair<std::wstring, bool> folders[] = {
        {publisher, false},
        {data_folder, true},
        {update, true},
        {update + L"\\metadata", true},
        {update + L"\\downloads", true},
    };
    std::string note;
    for (int attempt = 0;; ++attempt) {
        std::wstring found;
        std::string why;
        for (const auto& [path, whole] : folders) {
            why = check_folder(path, machine, whole);
            if (!why.empty()) {
                found = path;
                break;
            }
        }
        if (found.empty())
            return note;
        std::string what =
            "The update folder " + narrow(found) + " is not the machine's (" + why + ")";
        if (attempt == 2)
            throw Failure(what + ", even made anew; nothing there was read");
        std::wstring moved = found == publisher ? publisher : data_folder;
        SYSTEMTIME now;
        GetSystemTime(&now);
        wchar_t suffix[64];
        swprintf(suffix, 64, L".untrusted-%04u%02u%02uT%02u%02u%02uZ-%lu", now.wYear, now.wMonth,
                 now.wDay, now.wHour, now.wMinute, now.wSecond, GetCurrentProcessId());
        if (!MoveFileExW(moved.c_str(), (moved + suffix).c_str(), 0))
            throw Failure(windows_error(what + " and could not be moved aside", GetLastError()) +
                          "; nothing there was read");
        note += (note.empty() ? "" : " ") + what + ": moved aside as " + narrow(moved + suffix) +
                ", unread; this run starts afresh from the install's update-root.json.";
    }
}

} // namespace

std::wstring own_path()
{
    std::wstring path(32768, L'\0');
    path.resize(GetModuleFileNameW(nullptr, &path[0], DWORD(path.size())));
    return path;
}

std::wstring own_folder()
{
    std::wstring path = own_path();
    return path.substr(0, path.rfind(L'\\'));
}

Install find_install(const std::wstring& folder)
{
    Install install;
    install.folder = full_path(folder);
    const wchar_t* product = L"" UPDATER_PRODUCT;
    std::wstring uninstall =
        L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + std::wstring(product);
    std::wstring machine = L"Software\\" UPDATER_PUBLISHER L"\\" + std::wstring(product);
    if (same_folder(install.folder,
                    registry_text(HKEY_LOCAL_MACHINE, machine.c_str(), L"InstallDir")))
        install.kind = InstallKind::msi;
    else if (same_folder(install.folder,
                         registry_text(HKEY_CURRENT_USER, uninstall.c_str(), L"InstallLocation")))
        install.kind = InstallKind::setup;
    const std::wstring below = L"\\" UPDATER_PUBLISHER L"\\" + std::wstring(product);
    if (install.kind == InstallKind::msi) {
        // Only an administrator (or SYSTEM) may write what the machine's
        // updates trust; any other account would need a copy of its own,
        // which is no better than the account.
        if (!elevated())
            throw Failure("an install for all users is checked for updates by an administrator "
                          "(from an elevated prompt, or as SYSTEM): this run is not elevated, and "
                          "read and changed nothing");
        std::wstring program_data = ::program_data();
        install.data_folder = program_data + below;
        install.data_folder_note = machine_data_folder(program_data, install.data_folder);
    } else {
        install.data_folder = known_folder(FOLDERID_LocalAppData, "LocalAppData") + below;
        create_folders(install.data_folder);
    }
    return install;
}

const char* describe(InstallKind kind)
{
    return kind == InstallKind::setup ? "installed by the setup program"
           : kind == InstallKind::msi ? "installed by the MSI for all users"
                                      : "not installed by the setup program or the MSI";
}

const char* package_kind(InstallKind kind)
{
    return kind == InstallKind::setup ? "setup" : kind == InstallKind::msi ? "msi" : "zip";
}
