#include "policy.h"

#include "storage.h"
#include "updater-resources.h"

#include <windows.h>

namespace {

const wchar_t kKey[] = L"" UPDATER_POLICY_KEY;
// The longest text value read: the template lets an address be 2,048
// characters.
const DWORD kMaxText = 2048;

struct Hive {
    HKEY root;
    const char* name;
};
// The machine's policy first: it wins.
const Hive kHives[] = {{HKEY_LOCAL_MACHINE, "HKLM"}, {HKEY_CURRENT_USER, "HKCU"}};

// Reads one value as the type `want` (REG_DWORD or REG_SZ) from the first
// hive that has it. A value of another type, or one `valid` refuses, is
// reported and not used: a lower hive does not stand in for it.
PolicyValue read_value(const wchar_t* name, DWORD want, bool (*valid)(const PolicyValue&),
                       const char* rule)
{
    PolicyValue value;
    for (const Hive& hive : kHives) {
        HKEY key;
        if (RegOpenKeyExW(hive.root, kKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
            continue;
        DWORD type = 0, size = 0;
        LSTATUS found = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
        if (found != ERROR_SUCCESS) {
            RegCloseKey(key);
            continue;
        }
        value.source = std::string(hive.name) + "\\" + narrow(kKey);
        if (type == REG_DWORD && want == REG_DWORD && size == sizeof(DWORD)) {
            DWORD number = 0;
            RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&number), &size);
            value.number = number;
        } else if ((type == REG_SZ || type == REG_EXPAND_SZ) && want == REG_SZ &&
                   size > (kMaxText + 1) * sizeof(wchar_t)) { // the terminator too
            value.ignored = "longer than " + std::to_string(kMaxText) + " characters";
        } else if ((type == REG_SZ || type == REG_EXPAND_SZ) && want == REG_SZ) {
            std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
            RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&text[0]), &size);
            text.resize(wcsnlen(text.c_str(), text.size()));
            value.text = narrow(text);
        } else {
            value.ignored = want == REG_DWORD ? "not a DWORD" : "not a string";
        }
        RegCloseKey(key);
        if (value.ignored.empty() && !valid(value)) {
            value.ignored = rule;
            value.number.reset();
            value.text.reset();
        }
        return value;
    }
    return value;
}

bool valid_mode(const PolicyValue& value)
{
    return *value.number <= 2;
}

bool valid_url(const PolicyValue& value)
{
    const std::string& url = *value.text;
    return url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0;
}

bool valid_prefix(const PolicyValue& value)
{
    const std::string& prefix = *value.text;
    if (prefix.empty())
        return false;
    for (char c : prefix)
        if (!(c >= '0' && c <= '9') && c != '.')
            return false;
    return true;
}

bool valid_days(const PolicyValue& value)
{
    return *value.number <= 365;
}

std::string line(const char* name, const PolicyValue& value, const std::string& shown)
{
    if (!value.ignored.empty())
        return std::string(name) + ": ignored, " + value.ignored + " (" + value.source + ")";
    if (value.source.empty())
        return std::string(name) + ": not set";
    return std::string(name) + ": " + shown + " (" + value.source + ")";
}

} // namespace

Policy read_policy()
{
    return Policy{
        read_value(L"UpdateMode", REG_DWORD, valid_mode, "not 0, 1 or 2"),
        read_value(L"UpdateURL", REG_SZ, valid_url, "not an http or https address"),
        read_value(L"TargetVersionPrefix", REG_SZ, valid_prefix,
                   "not a version prefix such as 1.4."),
        read_value(L"UpdateDeferDays", REG_DWORD, valid_days, "more than 365 days"),
    };
}

std::vector<std::string> describe(const Policy& policy)
{
    static const char* const modes[] = {"0 (off)", "1 (notify only)", "2 (automatic)"};
    return {
        line("UpdateMode", policy.mode, policy.mode.number ? modes[*policy.mode.number] : ""),
        line("UpdateURL", policy.url, policy.url.text.value_or("")),
        line("TargetVersionPrefix", policy.prefix, policy.prefix.text.value_or("")),
        line("UpdateDeferDays", policy.defer_days,
             policy.defer_days.number ? std::to_string(*policy.defer_days.number) : ""),
    };
}
