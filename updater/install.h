// The install that this updater serves: its folder, how it was installed
// (which decides the package an update comes in), and where the updater
// keeps its files for it.
#pragma once

#include <string>

enum class InstallKind {
    setup, // the per-user setup program's: the uninstall entry under HKCU names the folder
    msi,   // the per-machine MSI's: HKLM names the folder
    other, // unpacked from the zip, or moved: no installer to update it with
};

struct Install {
    std::wstring folder; // full path, no trailing backslash
    InstallKind kind = InstallKind::other;
    // %LOCALAPPDATA%\<publisher>\<product>, or %ProgramData%\... for the
    // MSI's: the trusted metadata, downloads and update.log.
    std::wstring data_folder;
};

Install find_install(const std::wstring& folder);

// The kind of package that updates `kind`, as the repository names it.
const char* package_kind(InstallKind kind); // "setup", "msi", "zip"

// How the install was made, for messages.
const char* describe(InstallKind kind);

// The folder that holds the running program.
std::wstring own_folder();
std::wstring own_path();
