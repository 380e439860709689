#include "install.h"

#include "failure.h"
#include "storage.h"
#include "updater-resources.h"

#include <windows.h>

#include <sddl.h>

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

std::wstring registry_text(HKEY root, const wchar_t* key, const wchar_t* name)
{
    wchar_t text[MAX_PATH * 4];
    DWORD size = sizeof text - sizeof(wchar_t);
    if (RegGetValueW(root, key, name, RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, text,
                     &size) != ERROR_SUCCESS)
        return std::wstring();
    return text;
}

std::wstring environment(const wchar_t* name)
{
    wchar_t value[MAX_PATH * 4];
    DWORD size = GetEnvironmentVariableW(name, value, MAX_PATH * 4);
    if (size == 0 || size >= MAX_PATH * 4)
        throw Failure("the environment does not name the folder " + narrow(name));
    return value;
}

// Creates each missing folder of `path`; the last one, for a per-machine
// install, writable by administrators and SYSTEM alone, since what the
// updater keeps there decides what an administrator's update runs.
void create_folders(const std::wstring& path, bool machine)
{
    for (size_t at = path.find(L'\\', 3); at != std::wstring::npos; at = path.find(L'\\', at + 1))
        CreateDirectoryW(path.substr(0, at).c_str(), nullptr);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
    if (machine && !ConvertStringSecurityDescriptorToSecurityDescriptorW(
                       L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;BU)", SDDL_REVISION_1,
                       &attributes.lpSecurityDescriptor, nullptr))
        throw Failure(
            windows_error("could not describe the update folder's rights", GetLastError()));
    BOOL made = CreateDirectoryW(path.c_str(), machine ? &attributes : nullptr);
    DWORD error = GetLastError();
    if (attributes.lpSecurityDescriptor)
        LocalFree(attributes.lpSecurityDescriptor);
    if (!made && error != ERROR_ALREADY_EXISTS)
        throw Failure(windows_error("could not create " + narrow(path), error));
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
    bool per_machine = install.kind == InstallKind::msi;
    install.data_folder = environment(per_machine ? L"ProgramData" : L"LOCALAPPDATA") +
                          L"\\" UPDATER_PUBLISHER L"\\" + product;
    create_folders(install.data_folder, per_machine);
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
