/*
 * Carries out the steps of TrustedMetadataSet. Each step parses bytes as one role's metadata,
 * checks their signatures through verify_delegate with keys already trusted, checks their version
 * against the copy held and against what the role above names, and checks expiry against the time
 * fixed at construction. The state is root_, the optional timestamp_ and snapshot_, and targets_
 * keyed by role name. Each step throws a Failure when its role comes too early (timestamp_ or
 * snapshot_ missing) or too late (a later role already read).
 */
#include "trusted_set.h"

#include "failure.h"

// Expiry is inclusive: a file that expires at 1000 is refused when now is 1000.
static void check_expiry(const Metadata& metadata, std::uint64_t now, const std::string& what)
{
    if (now >= metadata.expires)
        throw Failure(what + " expired at " + format_time(metadata.expires) +
                      ": the repository may be frozen by an attacker, or not kept up to date");
}

// Every algorithm the metadata lists must be computed and must match as an exact string. Computed
// algorithms that the metadata does not list are ignored, and an empty `expected` passes.
static void check_hashes(const std::map<std::string, std::string>& expected,
                         const std::map<std::string, std::string>& computed,
                         const std::string& what)
{
    for (const auto& [algorithm, digest] : expected) {
        auto found = computed.find(algorithm);
        if (found == computed.end())
            throw Failure(what + " is described by a " + algorithm +
                          " hash, which this updater cannot compute");
        if (found->second != digest)
            throw Failure(what + " does not have the " + algorithm + " hash the metadata gives");
    }
}

// A negative length in `info` means no length was given, so only the hashes are checked.
void check_file(std::uint64_t length, Digests& digests, const FileInfo& info,
                const std::string& what)
{
    if (info.length >= 0 && std::uint64_t(info.length) != length)
        throw Failure(what + " is " + std::to_string(length) + " bytes, not the " +
                      std::to_string(info.length) + " the metadata gives");
    check_hashes(info.hashes, digests.hex(), what);
}

void check_length_and_hashes(const std::string& bytes, const FileInfo& info,
                             const std::string& what)
{
    // The digests are set up from `info.hashes`, so each algorithm the metadata names is computed
    // over the whole buffer in one pass.
    Digests digests(info.hashes);
    digests.update(bytes.data(), bytes.size());
    check_file(bytes.size(), digests, info, what);
}

// Only the root's own keys are checked here. Its expiry waits for check_root_expiry, after any
// newer roots have been read.
TrustedMetadataSet::TrustedMetadataSet(const std::string& root_bytes, const std::string& what,
                                       std::uint64_t reference_time)
    : reference_time_(reference_time), root_(parse_metadata(root_bytes, "root", what))
{
    // `roles.at` throws std::out_of_range when the root has no "root" role.
    verify_delegate(root_.keys, root_.roles.at("root"), root_, what);
}

const Metadata* TrustedMetadataSet::targets(const std::string& role) const
{
    auto found = targets_.find(role);
    // Null until update_targets has accepted `role` during this object's life.
    return found == targets_.end() ? nullptr : &found->second;
}

// The new root replaces root_ only after all three checks pass, so a refused one leaves the
// trusted root unchanged. For example, with version 3 trusted, only version 4 is accepted.
void TrustedMetadataSet::update_root(const std::string& bytes, const std::string& what)
{
    // A timestamp that the current root's keys verified would otherwise stay trusted under keys
    // that have been replaced.
    if (timestamp_)
        throw Failure("the root cannot change after the timestamp was read");
    Metadata next = parse_metadata(bytes, "root", what);
    verify_delegate(root_.keys, root_.roles.at("root"), next,
                    what + " (by the keys of root version " + std::to_string(root_.version) + ")");
    if (next.version != root_.version + 1)
        throw Failure(what + " has version " + std::to_string(next.version) + ", not " +
                      std::to_string(root_.version + 1));
    verify_delegate(next.keys, next.roles.at("root"), next, what + " (by its own keys)");
    root_ = std::move(next);
}

void TrustedMetadataSet::check_root_expiry() const
{
    check_expiry(root_, reference_time_, "root version " + std::to_string(root_.version));
}

bool TrustedMetadataSet::update_timestamp(const std::string& bytes, const std::string& what)
{
    if (snapshot_)
        throw Failure("the timestamp cannot change after the snapshot was read");
    // The root's expiry is checked here as well, so a timestamp is never taken on an expired root.
    check_root_expiry();
    Metadata next = parse_metadata(bytes, "timestamp", what);
    verify_delegate(root_.keys, root_.roles.at("timestamp"), next, what);
    // The rollback checks need a timestamp already held, such as the local copy that the updater
    // loads before fetching.
    if (timestamp_) {
        if (next.version < timestamp_->version)
            throw Failure(what + " has version " + std::to_string(next.version) +
                          ", lower than the trusted " + std::to_string(timestamp_->version) +
                          ": a rollback");
        // The same version counts as no change: the held one stays and false tells the caller not
        // to store the new one.
        if (next.version == timestamp_->version)
            return false;
        // `meta.at` throws when either timestamp lacks a "snapshot.json" entry.
        std::int64_t trusted = timestamp_->meta.at("snapshot.json").version;
        std::int64_t offered = next.meta.at("snapshot.json").version;
        if (offered < trusted)
            throw Failure(what + " names snapshot version " + std::to_string(offered) +
                          ", lower than the trusted " + std::to_string(trusted) + ": a rollback");
    }
    // Kept even when it has expired, so that no older one can follow it;
    // expired, it is refused here, and again by the snapshot's step.
    timestamp_ = std::move(next);
    check_expiry(*timestamp_, reference_time_, what);
    return true;
}

void TrustedMetadataSet::update_snapshot(const std::string& bytes, const std::string& what,
                                         bool local)
{
    if (!timestamp_)
        throw Failure("the snapshot cannot be read before the timestamp");
    if (!targets_.empty())
        throw Failure("the snapshot cannot change after targets were read");
    // This is checked again because update_timestamp keeps an expired timestamp even though it
    // throws.
    check_expiry(*timestamp_, reference_time_, "the timestamp");
    const FileInfo& described = timestamp_->meta.at("snapshot.json");
    // A local copy may be older than the one the timestamp names, so its hashes would not match.
    // Its version is checked instead by check_final_snapshot.
    if (!local)
        check_length_and_hashes(bytes, described, what);
    Metadata next = parse_metadata(bytes, "snapshot", what);
    verify_delegate(root_.keys, root_.roles.at("snapshot"), next, what);
    // Every file the trusted snapshot lists must still be listed, at no lower version. New entries
    // are allowed.
    if (snapshot_) {
        for (const auto& [name, info] : snapshot_->meta) {
            auto offered = next.meta.find(name);
            if (offered == next.meta.end())
                throw Failure(what + " no longer lists " + name + ", which the trusted one does");
            if (offered->second.version < info.version)
                throw Failure(what + " gives " + name + " version " +
                              std::to_string(offered->second.version) +
                              ", lower than the trusted " + std::to_string(info.version) +
                              ": a rollback");
        }
    }
    // The snapshot is stored before the final check, so a stale local copy stays held for the
    // rollback check. For example, local version 5 with the timestamp naming 6 is kept and throws;
    // a fetched 6 is then compared with 5.
    snapshot_ = std::move(next);
    check_final_snapshot(what);
}

// The snapshot must be unexpired and exactly the version the timestamp names.
void TrustedMetadataSet::check_final_snapshot(const std::string& what) const
{
    check_expiry(*snapshot_, reference_time_, what);
    std::int64_t named = timestamp_->meta.at("snapshot.json").version;
    if (snapshot_->version != named)
        throw Failure(what + " is not the version " + std::to_string(named) +
                      " that the timestamp names");
}

void TrustedMetadataSet::update_targets(const std::string& bytes, const std::string& what,
                                        const std::string& role, const Keys& keys,
                                        const RoleKeys& role_keys, bool local)
{
    if (!snapshot_)
        throw Failure("targets cannot be read before the snapshot");
    // This runs on every call because a snapshot that failed its final check may still be held,
    // and no targets may be taken on it.
    check_final_snapshot("the trusted snapshot version " + std::to_string(snapshot_->version));
    auto described = snapshot_->meta.find(role + ".json");
    if (described == snapshot_->meta.end())
        throw Failure("the snapshot does not list " + role + ".json");
    if (!local)
        check_length_and_hashes(bytes, described->second, what);
    Metadata next = parse_metadata(bytes, "targets", what);
    // The caller supplies the delegator's keys, so a delegated role is verified by whoever
    // delegated it, not by the root.
    verify_delegate(keys, role_keys, next, what);
    // The version must be exactly the one the snapshot gives; a newer one is refused as well.
    if (next.version != described->second.version)
        throw Failure(what + " has version " + std::to_string(next.version) + ", not the " +
                      std::to_string(described->second.version) + " that the snapshot gives");
    check_expiry(next, reference_time_, what);
    // This replaces any copy of `role` held earlier in the run.
    targets_[role] = std::move(next);
}
