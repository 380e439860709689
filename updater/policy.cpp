/*
 * Reads four update settings from a registry policy key, looking under HKLM before HKCU. Each
 * value is checked against a Rule for its type and range, and the result records where the value
 * came from, or why it was refused, or that a user value was passed over. read_policy calls
 * read_value once per Rule and fills in defaults only where no hive held the value. refusal and
 * describe then report from that Policy without reading the registry again. parse_version and
 * parse_pin turn version text into numeric parts and back the pin's rule.
 */
#include "policy.h"

#include "storage.h"
#include "updater-resources.h"

#include <windows.h>

namespace {

// The registry path, below each hive, that holds the policy values; read_value opens it under
// every hive in kHives in turn.
const wchar_t kKey[] = L"" UPDATER_POLICY_KEY;
// The longest text value read: the template lets an address be 2,048
// characters.
const DWORD kMaxText = 2048;
// A refused value is quoted up to this many characters.
const size_t kMaxQuoted = 64;

struct Hive {
    HKEY root;
    const char* name;
};
// The machine's policy first: it wins.
const Hive kHives[] = {{HKEY_LOCAL_MACHINE, "HKLM"}, {HKEY_CURRENT_USER, "HKCU"}};

// A value as the messages quote it: control characters escaped, and cut
// short past kMaxQuoted characters.
std::string quote(const std::string& text)
{
    std::string quoted = "\"";
    // Works byte by byte: a\nb comes out as "a\x0ab", and a 70-byte value keeps its first 64 bytes
    // and ends in ...".
    for (size_t i = 0; i < text.size() && i < kMaxQuoted; ++i) {
        unsigned char c = text[i];
        if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\x%02x", c);
            quoted += escaped;
        } else {
            quoted += char(c);
        }
    }
    return quoted + (text.size() > kMaxQuoted ? "...\"" : "\"");
}

// Names a registry type for a refusal message; a type outside the six listed still gives readable
// text.
const char* type_name(DWORD type)
{
    switch (type) {
    case REG_DWORD:
        return "REG_DWORD";
    case REG_SZ:
        return "REG_SZ";
    case REG_EXPAND_SZ:
        return "REG_EXPAND_SZ";
    case REG_MULTI_SZ:
        return "REG_MULTI_SZ";
    case REG_QWORD:
        return "REG_QWORD";
    case REG_BINARY:
        return "REG_BINARY";
    default:
        return "value of another type";
    }
}

// A value's rule: whether `value` holds, and what the value accepts.
struct Rule {
    const wchar_t* name;
    DWORD type; // REG_DWORD or REG_SZ
    // Called only by read_value, with number or text set for a value of the rule's own type.
    bool (*valid)(const PolicyValue& value);
    // Appended to a refusal message after "it accepts".
    const char* accepts;
};

// Reads one value from the first hive that has it (HKLM alone when
// `machine_only`). A value that is set but cannot be used is refused, with
// what it is: a lower hive does not stand in for it.
PolicyValue read_value(const Rule& rule, bool machine_only)
{
    PolicyValue value;
    for (const Hive& hive : kHives) {
        // With machine_only, HKCU is still opened, but only so that a value set there can be
        // reported as not counting. HKLM comes first in kHives, so this is reached only when HKLM
        // lacks the value.
        bool passed_over = machine_only && hive.root == HKEY_CURRENT_USER;
        HKEY key;
        // A hive without the key, or without this value, is skipped so that the next hive may
        // supply it.
        if (RegOpenKeyExW(hive.root, kKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
            continue;
        DWORD type = 0, size = 0;
        // The first query asks only for the type and the byte size, which decide how the value is
        // read.
        LSTATUS found = RegQueryValueExW(key, rule.name, nullptr, &type, nullptr, &size);
        if (found != ERROR_SUCCESS) {
            RegCloseKey(key);
            continue;
        }
        std::string where = std::string(hive.name) + "\\" + narrow(kKey);
        if (passed_over) {
            RegCloseKey(key);
            value.passed_over = where;
            return value;
        }
        // source is set before validation, so a refused value still names its hive, and
        // read_policy then gives it no default.
        value.source = where;
        bool text = type == REG_SZ || type == REG_EXPAND_SZ;
        std::string shown;
        // A REG_DWORD whose data is not four bytes is not read, so shown stays empty and the value
        // is refused. A number read for a text rule is shown but not kept, so it is refused too.
        if (type == REG_DWORD && size == sizeof(DWORD)) {
            DWORD number = 0;
            RegQueryValueExW(key, rule.name, nullptr, nullptr, reinterpret_cast<BYTE*>(&number),
                             &size);
            shown = std::to_string(number);
            if (rule.type == REG_DWORD)
                value.number = number;
        } else if (text) {
            // size is in bytes. The extra character ensures a terminator even when the stored
            // string lacks one, and wcsnlen then drops any nulls at the end.
            std::wstring read(size / sizeof(wchar_t) + 1, L'\0');
            RegQueryValueExW(key, rule.name, nullptr, nullptr, reinterpret_cast<BYTE*>(&read[0]),
                             &size);
            read.resize(wcsnlen(read.c_str(), read.size()));
            shown = quote(narrow(read));
            // A 3,000-character UpdateURL is quoted by its first 64 bytes, labelled as too long
            // and left unset, so it is refused.
            if (read.size() > kMaxText)
                shown += " longer than " + std::to_string(kMaxText) + " characters";
            else if (rule.type == REG_SZ)
                value.text = narrow(read);
        }
        RegCloseKey(key);
        // UpdateMode stored as REG_SZ "2" sets neither number nor text, so the refusal reads:
        // UpdateMode "2" (REG_SZ, <source>) cannot be used; it accepts a REG_DWORD 0 (off), ...
        bool usable = (value.number || value.text) && rule.valid(value);
        if (!usable) {
            // Both are cleared so that no part of a refused value reaches the Policy.
            value.number.reset();
            value.text.reset();
            value.refused = narrow(rule.name) + " " + (shown.empty() ? "" : shown + " ") + "(" +
                            type_name(type) + ", " + value.source +
                            ") cannot be used; it accepts " + rule.accepts;
        }
        // The first hive holding the value ends the search whether or not the value is usable, so
        // HKCU never replaces a refused HKLM value.
        return value;
    }
    // Neither hive holds it: source, refused and passed_over all stay empty.
    return value;
}

bool valid_mode(const PolicyValue& value)
{
    // Allows only 0, 1 and 2, which is what describe relies on to index its modes table.
    return value.number && *value.number <= 2;
}

bool valid_url(const PolicyValue& value)
{
    if (!value.text)
        return false;
    const std::string& url = *value.text;
    // No space or control character: an address has none.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f)
            return false;
    return url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0;
}

bool valid_prefix(const PolicyValue& value)
{
    // Empty text fails here, because parse_version refuses an empty part.
    return value.text && parse_pin(*value.text);
}

bool valid_days(const PolicyValue& value)
{
    return value.number && *value.number <= 365;
}

const Rule kMode{L"UpdateMode", REG_DWORD, valid_mode,
                 "a REG_DWORD 0 (off), 1 (notify only) or 2 (automatic)"};
const Rule kUrl{L"UpdateURL", REG_SZ, valid_url,
                "a REG_SZ http:// or https:// address of at most 2048 characters, with no "
                "space or control character"};
const Rule kPrefix{L"TargetVersionPrefix", REG_SZ, valid_prefix,
                   "a REG_SZ of 1 to 3 numbers separated by dots, optionally ending in . or .* "
                   "(1, 1.4, 1.4., 1.4.* or 1.4.2)"};
const Rule kDays{L"UpdateDeferDays", REG_DWORD, valid_days, "a REG_DWORD from 0 to 365"};

// A refusal takes the place of the value shown. A passed-over HKCU value is noted after either.
std::string line(const char* name, const PolicyValue& value, const std::string& shown)
{
    std::string text = std::string(name) + ": ";
    if (!value.refused.empty())
        text += "refused, so updates are off: " + value.refused;
    else
        text += shown + " (" + (value.source.empty() ? "default" : value.source) + ")";
    if (!value.passed_over.empty())
        text += "; the value under " + value.passed_over +
                " does not count: only the machine's policy applies to the MSI's install";
    return text;
}

} // namespace

// Example: "1.10.2" gives {1, 10, 2}. "1..2", "1." and "" each contain an empty part and give
// nothing. The nine-digit limit keeps every part below 2^32, so stoul never overflows.
std::optional<std::vector<unsigned long>> parse_version(const std::string& text)
{
    std::vector<unsigned long> parts;
    size_t at = 0;
    while (true) {
        size_t end = text.find('.', at);
        std::string part = text.substr(at, end == std::string::npos ? end : end - at);
        if (part.empty() || part.size() > 9 || part.find_first_not_of("0123456789") != part.npos)
            return std::nullopt;
        parts.push_back(std::stoul(part));
        if (end == std::string::npos)
            return parts;
        at = end + 1;
    }
}

std::optional<std::vector<unsigned long>> parse_pin(const std::string& pin)
{
    std::string digits = pin;
    if (digits.size() >= 2 && digits.compare(digits.size() - 2, 2, ".*") == 0)
        digits.resize(digits.size() - 2);
    else if (!digits.empty() && digits.back() == '.')
        digits.pop_back();
    std::optional<std::vector<unsigned long>> parts = parse_version(digits);
    if (parts && parts->size() > 3)
        return std::nullopt; // a fourth part
    return parts;
}

Policy read_policy(bool machine_only, std::uint32_t default_mode)
{
    // Each value is read on its own, so one refused value does not stop the others being read and
    // reported.
    Policy policy{
        read_value(kMode, machine_only),
        read_value(kUrl, machine_only),
        read_value(kPrefix, machine_only),
        read_value(kDays, machine_only),
    };
    // What is not set holds its default.
    if (policy.mode.source.empty())
        policy.mode.number = default_mode;
    // A passed-over HKCU value leaves source empty, so under machine_only it also gets the
    // default.
    if (policy.url.source.empty())
        policy.url.text = UPDATER_DEFAULT_URL;
    if (policy.defer_days.source.empty())
        policy.defer_days.number = 0;
    // The prefix has no default: an unset pin keeps no text, which describe shows as "none, no
    // pin".
    return policy;
}

std::optional<std::string> refusal(const Policy& policy)
{
    // Reports only the first refused value, in the order mode, URL, prefix, defer days.
    for (const PolicyValue* value : {&policy.mode, &policy.url, &policy.prefix, &policy.defer_days})
        if (!value->refused.empty())
            return "Updates are off: the policy's " + value->refused;
    return std::nullopt;
}

std::vector<std::string> describe(const Policy& policy, bool with_defaults)
{
    // Indexed by the mode number. A refused mode has no number and shows an empty string.
    static const char* const modes[] = {"0 (off)", "1 (notify only)", "2 (automatic)"};
    const PolicyValue& pin = policy.prefix;
    // Every line is built first and then filtered. Without with_defaults, a setting no hive
    // touched is dropped, but a passed-over one is kept so that its note appears.
    const std::pair<const PolicyValue*, std::string> settings[] = {
        {&policy.mode,
         line("UpdateMode", policy.mode, policy.mode.number ? modes[*policy.mode.number] : "")},
        {&policy.url,
         line("UpdateURL", policy.url,
              policy.url.text && !policy.url.text->empty() ? *policy.url.text : "none")},
        {&pin, line("TargetVersionPrefix", pin, pin.text ? *pin.text : "none, no pin")},
        {&policy.defer_days, line("UpdateDeferDays", policy.defer_days,
                                  std::to_string(policy.defer_days.number.value_or(0)))},
    };
    std::vector<std::string> lines;
    for (const auto& [value, text] : settings)
        if (with_defaults || !value->source.empty() || !value->passed_over.empty())
            lines.push_back(text);
    return lines;
}
