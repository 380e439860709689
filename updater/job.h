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
    kAvailable = 3,   // notify only, or an update that this account cannot install
    kWaiting = 4,     // deferred, the connector (or a setup) running, or a restart pending
    kOff = 5,         // off by policy, or a policy value that cannot be used
    kUnreachable = 6, // no repository reachable, or the run's time is up
    kUnverified = 7,
    kInstallerFailed = 8,
};

// The job, for the install in `install_folder` (this program's own). It
// runs from there: the installer renames this program's file aside, as
// Windows allows for a running program, and puts the new one in its place.
// A run ends within a bound of its own (status 6 past it).
int run_job(const std::wstring& install_folder);

// The policy command: the policy in force for that install, each setting
// with where it came from, and why updates are off when a value is refused.
int show_policy(const std::wstring& install_folder);
