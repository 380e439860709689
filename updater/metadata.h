// TUF metadata as the updater reads it: each role's signed fields, checked
// for type and form when parsed, and the threshold check of signatures.
#pragma once

#include "crypto.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

using Keys = std::map<std::string, PublicKey>; // by key id

// Who may sign a role: key ids, and how many of them must.
struct RoleKeys {
    std::vector<std::string> keyids;
    std::int64_t threshold = 1;
    bool operator==(const RoleKeys& other) const
    {
        return keyids == other.keyids && threshold == other.threshold;
    }
};

// A file that other metadata describes: its version, and its length and
// hashes when given (metadata), or its length and hashes (a target).
struct FileInfo {
    std::int64_t version = 0;
    std::int64_t length = -1; // -1: not given
    std::map<std::string, std::string> hashes;
    // A target's custom fields that the updater reads, as the publishing
    // tool writes them; empty when absent or not a string.
    std::string release_version; // the release's version, "1.4.2"
    std::string kind;            // "setup", "msi", "zip", "provenance", ...
    std::string released;        // when it was published (YYYY-MM-DDTHH:MM:SSZ)
};

struct DelegatedRole {
    std::string name;
    RoleKeys keys;
    bool terminating = false;
    std::optional<std::vector<std::string>> paths;
    std::optional<std::vector<std::string>> path_hash_prefixes;
};

// Delegations to hash bins: 2^bit_length roles named prefix-<bin in hex>.
struct SuccinctRoles {
    RoleKeys keys;
    int bit_length = 1;
    std::string name_prefix;
};

struct Delegations {
    Keys keys;
    std::vector<DelegatedRole> roles;
    std::optional<SuccinctRoles> succinct;
};

// A role that a target path is delegated to, in the order to search.
struct Delegate {
    std::string name;
    RoleKeys keys;
    bool terminating;
};

struct Metadata {
    std::string type; // root, timestamp, snapshot, targets
    std::int64_t version = 0;
    std::uint64_t expires = 0; // FILETIME units (100 ns since 1601), UTC
    std::vector<std::pair<std::string, std::string>> signatures; // key id, hex signature
    std::string signed_bytes;                                    // canonical form
    std::string bytes;                                           // as received
    // root
    bool consistent_snapshot = false;
    Keys keys;
    std::map<std::string, RoleKeys> roles;
    // timestamp and snapshot: by file name ("snapshot.json", "<role>.json")
    std::map<std::string, FileInfo> meta;
    // targets
    std::map<std::string, FileInfo> targets;
    std::optional<Delegations> delegations;
};

// Parses `bytes` as metadata of `type`; `what` names it in messages
// ("timestamp.json from <url>").
Metadata parse_metadata(const std::string& bytes, const std::string& type, const std::string& what);

// Refuses `delegate` unless a threshold of distinct keys of `role` signed it.
void verify_delegate(const Keys& keys, const RoleKeys& role, const Metadata& delegate,
                     const std::string& what);

// The roles `delegations` hands `target_path` to, in order.
std::vector<Delegate> delegates_for(const Delegations& delegations, const std::string& target_path);

// Shell-style matching over characters (UTF-8 decoded), part by part of the
// path, as python-tuf does with fnmatch: '*' and '?' never match '/'.
bool path_matches(const std::string& pattern, const std::string& path);

// A time as TUF metadata writes it (YYYY-MM-DDTHH:MM:SSZ), in FILETIME units;
// nothing when it is not one.
std::optional<std::uint64_t> parse_utc_time(const std::string& text);

std::uint64_t now_utc();
std::string format_time(std::uint64_t filetime);
