/*
 * Reads TUF metadata files into Metadata values and checks their signatures against a role's keys
 * and threshold. Parsing goes through Fields, which checks each JSON value's type and throws a
 * Failure naming the file and the dotted path of the faulty field. The signed object's canonical
 * form is kept as the bytes that signatures cover. A target path is matched to delegated roles by
 * shell-style patterns, by hash prefixes or by succinct hash bins. Times move between the
 * metadata's UTC text and FILETIME counts, so that expiry can be compared with the clock.
 */
#include "metadata.h"

#include "canonical_json.h"
#include "failure.h"
#include "storage.h"

#include <windows.h>

#include <set>
#include <string.h>

// The form YYYY-MM-DDTHH:MM:SSZ, with digits where digits go; whether it is
// a real time is parse_utc_time's question.
static bool utc_time_form(const std::string& text)
{
    // Exactly 20 characters, with separators at fixed places: "2030-01-01T00:00:00Z" has '-' at 4
    // and 7, 'T' at 10, ':' at 13 and 16 and 'Z' at 19.
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':' || text[19] != 'Z')
        return false;
    // Every index that is not a separator must hold an ASCII digit.
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

// The form is checked first, so that sscanf only ever sees digits in fixed-width fields; the
// result is 100 ns units since 1601, as in FILETIME.
std::optional<std::uint64_t> parse_utc_time(const std::string& text)
{
    if (!utc_time_form(text))
        return std::nullopt;
    SYSTEMTIME time{};
    FILETIME filetime;
    int year, month, day, hour, minute, second;
    sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ", &year, &month, &day, &hour, &minute, &second);
    time.wYear = static_cast<WORD>(year);
    time.wMonth = static_cast<WORD>(month);
    time.wDay = static_cast<WORD>(day);
    time.wHour = static_cast<WORD>(hour);
    time.wMinute = static_cast<WORD>(minute);
    time.wSecond = static_cast<WORD>(second);
    // FILETIME starts in 1601, so earlier years are refused here, and SystemTimeToFileTime refuses
    // impossible dates such as month 13 or February 30.
    if (year < 1601 || !SystemTimeToFileTime(&time, &filetime))
        return std::nullopt;
    // The two 32-bit halves joined into one count, high half first.
    return (std::uint64_t(filetime.dwHighDateTime) << 32) | filetime.dwLowDateTime;
}

namespace {

// Reads the fields of one JSON object, each checked for type; every fault
// becomes a Failure naming the file and the field.
class Fields {
  public:
    // Refuses a non-object at once, so every Fields wraps an object; `what` names the file, and
    // `path` is the dotted route from the top of the document.
    Fields(const Json& object, const std::string& what, const std::string& path)
        : object_(object), what_(what), path_(path)
    {
        if (!object.is_object())
            fail("must be an object");
    }
    // For example, a missing version in the timestamp's entry for snapshot.json reads "<what> is
    // malformed: signed.meta.snapshot.json.version is missing".
    [[noreturn]] void fail(const std::string& problem, const std::string& field = "") const
    {
        std::string where = path_.empty() ? field : field.empty() ? path_ : path_ + "." + field;
        throw Failure(what_ + " is malformed: " + (where.empty() ? "" : where + " ") + problem);
    }
    bool has(const char* field) const { return object_.contains(field); }
    // Throws when the field is absent, so callers can use the value directly; optional fields are
    // tested with has() first.
    const Json& get(const char* field) const
    {
        if (!object_.contains(field))
            fail("is missing", field);
        return object_[field];
    }
    std::string string(const char* field) const
    {
        const Json& value = get(field);
        if (!value.is_string())
            fail("must be a string", field);
        return value.get<std::string>();
    }
    bool boolean(const char* field) const
    {
        const Json& value = get(field);
        if (!value.is_boolean())
            fail("must be true or false", field);
        return value.get<bool>();
    }
    // Floats, and unsigned values above INT64_MAX, are refused before get<int64_t>, where they
    // would not fit. The bounds are inclusive, so a threshold of 0 against low 1 gives "is out of
    // range (0)".
    std::int64_t integer(const char* field, std::int64_t low, std::int64_t high) const
    {
        const Json& value = get(field);
        if (!value.is_number_integer() ||
            (value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX))
            fail("must be an integer", field);
        std::int64_t number = value.get<std::int64_t>();
        if (number < low || number > high)
            fail("is out of range (" + std::to_string(number) + ")", field);
        return number;
    }
    // The order is kept; a repeated string is refused only when `unique` is set.
    std::vector<std::string> strings(const char* field, bool unique) const
    {
        const Json& value = get(field);
        if (!value.is_array())
            fail("must be a list of strings", field);
        std::vector<std::string> list;
        std::set<std::string> seen;
        for (const Json& item : value) {
            if (!item.is_string())
                fail("must be a list of strings", field);
            if (unique && !seen.insert(item.get<std::string>()).second)
                fail("lists \"" + item.get<std::string>() + "\" twice", field);
            list.push_back(item.get<std::string>());
        }
        return list;
    }
    // The objects of the list `field`, each named by its place in it.
    std::vector<Fields> objects(const char* field) const
    {
        const Json& list = get(field);
        if (!list.is_array())
            fail("must be a list", field);
        std::vector<Fields> items;
        // Each item is named by its index, so a non-object item fails as, say, "signatures[1] must
        // be an object".
        for (size_t i = 0; i < list.size(); ++i)
            items.push_back(at(list[i], std::string(field) + "[" + std::to_string(i) + "]"));
        return items;
    }
    Fields object(const char* field) const
    {
        // A named member extends the path with a dot; at() does the same for values reached
        // through a map key, such as a target path.
        return Fields(get(field), what_, path_.empty() ? field : path_ + "." + field);
    }
    Fields at(const Json& value, const std::string& name) const
    {
        return Fields(value, what_, path_.empty() ? name : path_ + "." + name);
    }
    const Json& json() const { return object_; }
    const std::string& what() const { return what_; }
    const std::string& path() const { return path_; }

  private:
    // A reference into the parsed document: a Fields, and those derived from it, must not outlive
    // that Json.
    const Json& object_;
    std::string what_, path_;
};

const std::int64_t kMax = INT64_MAX;

// Two checks, so that a badly written time and a well-written but impossible one give different
// messages.
std::uint64_t parse_time(const Fields& fields, const char* field)
{
    std::string text = fields.string(field);
    if (!utc_time_form(text))
        fields.fail("must be a UTC time as YYYY-MM-DDTHH:MM:SSZ", field);
    std::optional<std::uint64_t> time = parse_utc_time(text);
    if (!time)
        fields.fail("is not a valid time (" + text + ")", field); // such as February 30
    return *time;
}

RoleKeys parse_role_keys(const Fields& fields)
{
    // Key ids must not repeat, and the threshold must be at least 1.
    return RoleKeys{fields.strings("keyids", true), fields.integer("threshold", 1, kMax)};
}

Keys parse_keys(const Fields& fields, const char* field)
{
    Keys keys;
    const Json& object = fields.get(field);
    if (!object.is_object())
        fields.fail("must be an object", field);
    for (const auto& item : object.items())
        keys.emplace(item.key(),
                     parse_public_key(&item.value(), fields.what() + ": the key " + item.key()));
    return keys;
}

// An entry in timestamp or snapshot metadata needs a version, and may give a length and hashes. A
// target has no version read, and needs both a length and at least one hash. Every hash value must
// be a string.
FileInfo parse_file_info(const Fields& fields, bool is_target)
{
    FileInfo info;
    if (!is_target)
        info.version = fields.integer("version", 1, kMax);
    if (is_target || fields.has("length"))
        info.length = fields.integer("length", 0, kMax);
    if (is_target || fields.has("hashes")) {
        Fields hashes = fields.object("hashes");
        for (const auto& item : hashes.json().items()) {
            if (!item.value().is_string())
                hashes.fail("must be a string", item.key());
            info.hashes.emplace(item.key(), item.value().get<std::string>());
        }
        if (info.hashes.empty())
            hashes.fail("must name at least one hash");
    }
    // The custom fields are read leniently: a non-object custom, or a missing or non-string value,
    // leaves the field empty instead of failing.
    if (is_target && fields.has("custom") && fields.get("custom").is_object()) {
        const Json& custom = fields.get("custom");
        auto text = [&](const char* name) {
            return custom.contains(name) && custom[name].is_string()
                       ? custom[name].get<std::string>()
                       : std::string();
        };
        info.release_version = text("version");
        info.kind = text("kind");
        info.released = text("released");
    }
    return info;
}

// Used both to require all four roles in root and to keep a delegation from taking one of these
// names.
const std::set<std::string> kTopLevelRoles = {"root", "timestamp", "snapshot", "targets"};

Delegations parse_delegations(const Fields& fields)
{
    Delegations delegations;
    delegations.keys = parse_keys(fields, "keys");
    // Equal answers mean both or neither are present; exactly one is required.
    if (fields.has("roles") == fields.has("succinct_roles"))
        fields.fail("must hold either roles or succinct_roles");
    if (fields.has("succinct_roles")) {
        Fields succinct = fields.object("succinct_roles");
        // bit_length is kept within 1..32 because the bin is taken from the first 32 bits of a
        // SHA-256 hash.
        delegations.succinct =
            SuccinctRoles{parse_role_keys(succinct), int(succinct.integer("bit_length", 1, 32)),
                          succinct.string("name_prefix")};
        return delegations;
    }
    std::set<std::string> names;
    for (const Fields& role : fields.objects("roles")) {
        DelegatedRole parsed;
        parsed.name = role.string("name");
        // An empty name is refused as well as the top-level names.
        if (kTopLevelRoles.count(parsed.name) || parsed.name.empty())
            role.fail("may not be named \"" + parsed.name + "\"", "name");
        // A role name may be delegated to only once within these delegations.
        if (!names.insert(parsed.name).second)
            role.fail("delegates to \"" + parsed.name + "\" a second time", "name");
        parsed.keys = parse_role_keys(role);
        parsed.terminating = role.boolean("terminating");
        if (role.has("paths") == role.has("path_hash_prefixes"))
            role.fail("must hold either paths or path_hash_prefixes");
        if (role.has("paths"))
            parsed.paths = role.strings("paths", false);
        else
            parsed.path_hash_prefixes = role.strings("path_hash_prefixes", false);
        // The list order is kept, because delegates_for returns matches in this order.
        delegations.roles.push_back(parsed);
    }
    return delegations;
}

} // namespace

Metadata parse_metadata(const std::string& bytes, const std::string& type, const std::string& what)
{
    Json document = parse_strict(bytes, what);
    Fields top(document, what, "");
    // Everything under "signed" is read through this Fields; only the signatures come from the
    // top.
    Fields fields = top.object("signed");
    Metadata metadata;
    metadata.bytes = bytes;
    metadata.type = fields.string("_type");
    // A file of one role served in place of another is refused here, before its contents are read.
    if (metadata.type != type)
        throw Failure(what + " is " + metadata.type + " metadata, not " + type);
    std::string format = fields.string("spec_version"); // TUF's own field name
    // Only a version starting with "1." is accepted: "1.0.31" passes and "2.0.0" fails.
    if (format.rfind("1.", 0) != 0)
        fields.fail("is " + format + ": this updater reads TUF 1.x metadata", "spec_version");
    metadata.version = fields.integer("version", 1, kMax);
    metadata.expires = parse_time(fields, "expires");
    // The canonical form of the signed object is what verify_delegate checks signatures against;
    // `bytes` keeps the file as received.
    metadata.signed_bytes = canonical(fields.json());

    std::set<std::string> signers;
    for (const Fields& signature : top.objects("signatures")) {
        std::string keyid = signature.string("keyid");
        // A key id may sign only once; a second signature by the same id is an error, not ignored.
        if (!signers.insert(keyid).second)
            signature.fail("is a second signature by the key " + keyid, "keyid");
        metadata.signatures.emplace_back(keyid, signature.string("sig"));
    }

    if (type == "root") {
        metadata.consistent_snapshot = fields.boolean("consistent_snapshot");
        metadata.keys = parse_keys(fields, "keys");
        Fields roles = fields.object("roles");
        // All four top-level roles must be present; other role names in root are not read.
        for (const std::string& role : kTopLevelRoles)
            metadata.roles[role] = parse_role_keys(roles.object(role.c_str()));
    } else if (type == "timestamp" || type == "snapshot") {
        Fields meta = fields.object("meta");
        for (const auto& item : meta.json().items())
            metadata.meta.emplace(item.key(),
                                  parse_file_info(meta.at(item.value(), item.key()), false));
        // The timestamp must describe exactly one file, snapshot.json.
        if (type == "timestamp" &&
            (metadata.meta.size() != 1 || !metadata.meta.count("snapshot.json")))
            meta.fail("must describe snapshot.json alone");
    } else {
        // Every other type is read as targets metadata.
        Fields targets = fields.object("targets");
        for (const auto& item : targets.json().items())
            metadata.targets.emplace(item.key(),
                                     parse_file_info(targets.at(item.value(), item.key()), true));
        if (fields.has("delegations"))
            metadata.delegations = parse_delegations(fields.object("delegations"));
    }
    return metadata;
}

void verify_delegate(const Keys& keys, const RoleKeys& role, const Metadata& delegate,
                     const std::string& what)
{
    // Only signatures under key ids listed for the role, and found in `keys`, are checked; others
    // are skipped silently. Valid signatures count by key identity, so two ids for one key count
    // once: with a threshold of 2, that key alone gives "1 valid of the 2 needed".
    std::set<std::string> listed(role.keyids.begin(), role.keyids.end());
    std::set<Bytes> signed_by; // distinct keys, whatever ids they come under
    for (const auto& [keyid, signature] : delegate.signatures) {
        auto key = keys.find(keyid);
        if (!listed.count(keyid) || key == keys.end())
            continue; // another role's key, or one not known: ignored
        if (verify_signature(key->second, signature, delegate.signed_bytes))
            signed_by.insert(key->second.identity);
    }
    if (std::int64_t(signed_by.size()) < role.threshold)
        throw Failure(what +
                      " is not signed by enough trusted keys: " + std::to_string(signed_by.size()) +
                      " valid of the " + std::to_string(role.threshold) + " needed");
}

// UTF-8 as code points; false when it is not UTF-8.
static bool code_points(const std::string& text, std::vector<char32_t>& out)
{
    out.clear();
    char32_t point = 0;
    // next_code_point advances `at`, and each decoded point is appended before the next step; one
    // bad sequence fails the whole text.
    for (size_t at = 0; at < text.size(); out.push_back(point))
        if (!next_code_point(text, at, point))
            return false;
    return true;
}

namespace {
// One element of a pattern: '*', or what matches one character: '?', a
// character, or a set ("[a-c]", "[!x]"; a '[' with no ']' is itself).
struct PatternElement {
    enum Kind { kStar, kAny, kCharacter, kSet } kind;
    explicit PatternElement(Kind k, char32_t c = 0) : kind(k), character(c) {}
    char32_t character;
    bool negate = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
    // A set matches when any range holds c, inverted by negate. A star is never asked, because
    // name_matches handles it before calling this.
    bool matches(char32_t c) const
    {
        if (kind == kAny)
            return true;
        if (kind == kCharacter)
            return c == character;
        bool found = false;
        for (const auto& range : ranges)
            found = found || (range.first <= c && c <= range.second);
        return found != negate;
    }
};
} // namespace

// A part of a pattern as Python's fnmatch reads it.
static std::vector<PatternElement> parse_pattern(const std::vector<char32_t>& pattern)
{
    std::vector<PatternElement> elements;
    for (size_t i = 0; i < pattern.size(); ++i) {
        char32_t c = pattern[i];
        if (c == '*') {
            // Runs of '*' collapse into one, which matches the same names.
            if (elements.empty() || elements.back().kind != PatternElement::kStar)
                elements.push_back(PatternElement(PatternElement::kStar));
        } else if (c == '?') {
            elements.push_back(PatternElement(PatternElement::kAny));
        } else if (c == '[') {
            // The set's first character, even ']', is a member; the set
            // ends at the next ']'.
            size_t j = i + 1;
            // A '!' is skipped, then a ']' right after the opening (or after the '!') is a member
            // rather than the end: "[]a]" holds ']' and 'a', and "[!]]" is anything but ']'.
            if (j < pattern.size() && pattern[j] == '!')
                ++j;
            if (j < pattern.size() && pattern[j] == ']')
                ++j;
            while (j < pattern.size() && pattern[j] != ']')
                ++j;
            // With no closing ']', the '[' is an ordinary character and the characters after it
            // are read one by one.
            if (j >= pattern.size()) {
                elements.push_back(PatternElement(PatternElement::kCharacter, '['));
                continue;
            }
            PatternElement set(PatternElement::kSet);
            size_t q = i + 1;
            set.negate = pattern[q] == '!';
            if (set.negate)
                ++q;
            for (; q < j; ++q) {
                // A range needs a character after the '-' before the ']': "[a-]" holds 'a' and
                // '-'.
                if (q + 2 < j && pattern[q + 1] == '-') {
                    set.ranges.push_back({pattern[q], pattern[q + 2]}); // empty when reversed
                    q += 2;
                } else {
                    set.ranges.push_back({pattern[q], pattern[q]});
                }
            }
            elements.push_back(set);
            // The loop's ++i then steps past the ']'.
            i = j;
        } else {
            elements.push_back(PatternElement(PatternElement::kCharacter, c));
        }
    }
    return elements;
}

// One name of a path against one part of a pattern. Greedy, going back
// only to the last '*': each '*' only needs to take the fewest characters
// that let the rest match so far, so this takes at most (pattern x name)
// steps, never an exponential number.
static bool name_matches(const std::vector<PatternElement>& pattern,
                         const std::vector<char32_t>& name)
{
    size_t p = 0, n = 0;
    size_t star = SIZE_MAX, resume = 0;
    // Tracing "a*c" over "abcc": 'a' matches and the star notes resume 1. 'b' fails, so the star
    // takes 'b' and 'c' matches at 2. The pattern ends with 'c' left over, so the star takes one
    // more and 'c' matches at 3: true.
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p].kind == PatternElement::kStar) {
            star = p++;
            resume = n;
        } else if (p < pattern.size() && pattern[p].matches(name[n])) {
            ++p;
            ++n;
        } else if (star != SIZE_MAX) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    // Trailing stars match the empty rest.
    while (p < pattern.size() && pattern[p].kind == PatternElement::kStar)
        ++p;
    return p == pattern.size();
}

static std::vector<std::string> split_path(const std::string& path)
{
    // "a/b" gives ["a","b"], "" gives [""] and "/a" gives ["","a"]; empty parts are kept.
    std::vector<std::string> parts(1);
    for (char c : path) {
        if (c == '/')
            parts.emplace_back();
        else
            parts.back() += c;
    }
    return parts;
}

bool path_matches(const std::string& pattern, const std::string& path)
{
    std::vector<std::string> patterns = split_path(pattern), names = split_path(path);
    if (patterns.size() != names.size())
        return false;
    std::vector<char32_t> pattern_points, name_points;
    // A pattern part or path part that is not UTF-8 fails the whole match; each pattern part is
    // parsed afresh.
    for (size_t i = 0; i < names.size(); ++i)
        if (!code_points(patterns[i], pattern_points) || !code_points(names[i], name_points) ||
            !name_matches(parse_pattern(pattern_points), name_points))
            return false;
    return true;
}

std::vector<Delegate> delegates_for(const Delegations& delegations, const std::string& target_path)
{
    std::vector<Delegate> found;
    if (delegations.succinct) {
        const SuccinctRoles& bins = *delegations.succinct;
        Bytes hash = sha256(target_path);
        // The first four hash bytes, read big-endian; the bin is their top bit_length bits.
        std::uint32_t first =
            (std::uint32_t(hash[0]) << 24) | (hash[1] << 16) | (hash[2] << 8) | hash[3];
        std::uint64_t bin = first >> (32 - bins.bit_length);
        std::uint64_t last = (std::uint64_t(1) << bins.bit_length) - 1;
        // The suffix has as many hex digits as the highest bin needs: bit_length 8 gives last 255,
        // hence 2 digits and names like "prefix-0a"; bit_length 32 gives 8 digits.
        int digits = 1;
        while ((last >> (4 * digits)) != 0)
            ++digits;
        char suffix[16];
        snprintf(suffix, sizeof suffix, "%0*llx", digits, (unsigned long long)bin);
        // A hash-bin role is always returned as terminating, and it is the only match.
        found.push_back({bins.name_prefix + "-" + suffix, bins.keys, true});
        return found;
    }
    std::string digest = sha256_hex(target_path);
    for (const DelegatedRole& role : delegations.roles) {
        bool match = false;
        if (role.paths) {
            for (const std::string& pattern : *role.paths)
                match = match || path_matches(pattern, target_path);
        } else {
            for (const std::string& prefix : *role.path_hash_prefixes)
                match = match || digest.compare(0, prefix.size(), prefix) == 0;
        }
        // Every matching role is returned in listed order; stopping at a terminating one is left
        // to the caller.
        if (match)
            found.push_back({role.name, role.keys, role.terminating});
    }
    return found;
}

std::uint64_t now_utc()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // In the same units as parse_utc_time, so the result compares directly with Metadata::expires.
    return (std::uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

std::string format_time(std::uint64_t filetime)
{
    FILETIME time{DWORD(filetime), DWORD(filetime >> 32)};
    SYSTEMTIME system{};
    FileTimeToSystemTime(&time, &system);
    char text[32];
    // Written for messages as "2030-01-01 00:00:00 UTC", not in the metadata's own form.
    snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u UTC", system.wYear, system.wMonth,
             system.wDay, system.wHour, system.wMinute, system.wSecond);
    return text;
}
