// The admin's update policy, from the registry as Group Policy and Intune
// write it: each value under HKLM\<kPolicyKey> wins over the same value
// under HKCU; for a per-machine install only HKLM counts.
//
// A policy fails closed: a value set that the updater cannot use (of
// another type, out of range, a pin that is no version prefix) is refused,
// and a refused value turns updates off: it never widens what an update
// may do, and a user's value never stands in for a refused machine value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct PolicyValue {
    std::optional<std::uint32_t> number; // UpdateMode, UpdateDeferDays
    std::optional<std::string> text;     // UpdateURL, TargetVersionPrefix
    std::string source;                  // "HKLM\...", "HKCU\..." or empty: the default
    std::string refused;                 // a value set that cannot be used: it and its rule
    std::string passed_over;             // a user's value that does not count here
};

struct Policy {
    PolicyValue mode;   // 0 off, 1 notify, 2 automatic
    PolicyValue url;    // the repository's metadata address
    PolicyValue prefix; // a pin, such as "1.4."
    PolicyValue defer_days;
};

// The policy for an install: `machine_only` for a per-machine install (HKCU
// is not read), and the update mode that applies when none is set. Every
// value not set holds its default.
Policy read_policy(bool machine_only, std::uint32_t default_mode);

// Why updates are off by a refused value ("UpdateMode ... (HKLM\...) is not
// a DWORD; it accepts ..."), or nothing when every value set is usable.
std::optional<std::string> refusal(const Policy& policy);

// One line per setting, as the policy command prints them: the value in
// force and where it came from. Without `with_defaults`, only the settings
// that a policy sets (or sets where it does not count).
std::vector<std::string> describe(const Policy& policy, bool with_defaults);

// "1.10.2" as {1, 10, 2}; nothing when it is not digits and dots (each
// part at most 9 digits).
std::optional<std::vector<unsigned long>> parse_version(const std::string& text);

// A pin's version parts: 1 to 3 numbers separated by dots, optionally
// ending in "." or ".*" ("1.4", "1.4." and "1.4.*" are all {1, 4});
// nothing when `pin` is none.
std::optional<std::vector<unsigned long>> parse_pin(const std::string& pin);
