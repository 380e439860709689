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
    // MSI's (both as Windows names them, never as the environment does):
    // the trusted metadata, downloads and update.log.
    std::wstring data_folder;
    // For the log: what was found in a machine-wide data folder that was not
    // the machine's, and put aside; empty when nothing was.
    std::string data_folder_note;
};

// The install in `folder`, with its data folder made ready. A per-machine
// install's data folder, and the update folders in it, are the machine's:
// owned by Administrators or SYSTEM and writable by them alone, no link
// among them. One found otherwise (another account made it first) is
// moved aside whole and made anew. A run for such an install that is not
// elevated refuses at once.
Install find_install(const std::wstring& folder);

// The kind of package that updates `kind`, as the repository names it.
const char* package_kind(InstallKind kind); // "setup", "msi", "zip"

// How the install was made, for messages.
const char* describe(InstallKind kind);

// The folder that holds the running program.
std::wstring own_folder();
std::wstring own_path();
