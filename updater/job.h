// The updater's own job: check for an update of the install it belongs to,
// under the admin's policy, and apply it once it is verified three ways:
// by TUF, by its Authenticode signature and by its signed provenance.
#pragma once

#include <string>

// The outcomes, as exit statuses (1 is any other failure, such as a wrong
// command line). The deploying guide lists them.
enum JobStatus {
    kUpToDate = 0,
    kUpdated = 2,
    kAvailable = 3, // notify only, or an update that this account cannot install
    kWaiting = 4,   // deferred by policy, or the connector (or a setup) is running
    kOff = 5,       // off by policy, or no repository set
    kUnreachable = 6,
    kUnverified = 7,
    kInstallerFailed = 8,
};

// The job, for the install in `install_folder` (this program's own). It
// runs from there: the installer renames this program's file aside, as
// Windows allows for a running program, and puts the new one in its place.
int run_job(const std::wstring& install_folder);
