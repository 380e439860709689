// The admin's update policy, from the registry as Group Policy and Intune
// write it: each value under HKLM\<kPolicyKey> wins over the same value
// under HKCU.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct PolicyValue {
    std::optional<std::uint32_t> number; // UpdateMode, UpdateDeferDays
    std::optional<std::string> text;     // UpdateURL, TargetVersionPrefix
    std::string source;                  // "HKLM\...", "HKCU\..." or empty: not set
    std::string ignored;                 // why a value that is set is not used
};

struct Policy {
    PolicyValue mode;   // 0 off, 1 notify, 2 automatic
    PolicyValue url;    // the repository's metadata address
    PolicyValue prefix; // a pin, such as "1.4."
    PolicyValue defer_days;
};

Policy read_policy();

// One line per setting, as the policy command prints them.
std::vector<std::string> describe(const Policy& policy);
