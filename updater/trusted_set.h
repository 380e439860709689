// The metadata the updater trusts: it only ever holds what was verified, in
// the order of TUF's client workflow (root, timestamp, snapshot, targets),
// one small step per role. Storage and the network are the updater's.
#pragma once

#include "metadata.h"

#include <cstdint>
#include <map>
#include <string>

class TrustedMetadataSet {
  public:
    // Trusts `root_bytes` if a threshold of its own root keys signed it.
    // Expiry is checked against `reference_time` by each step below.
    TrustedMetadataSet(const std::string& root_bytes, const std::string& what,
                       std::uint64_t reference_time);

    const Metadata& root() const { return root_; }
    const Metadata* timestamp() const { return timestamp_ ? &*timestamp_ : nullptr; }
    const Metadata* snapshot() const { return snapshot_ ? &*snapshot_ : nullptr; }
    const Metadata* targets(const std::string& role) const;

    // The next root: signed by a threshold of the trusted root's keys and of
    // its own, its version exactly one more. Expiry is not checked here.
    void update_root(const std::string& bytes, const std::string& what);
    // After the last root: refuses an expired one.
    void check_root_expiry() const;

    // Returns false, and keeps the trusted timestamp, when the new one has
    // the same version. An expired one is kept, for the rollback check of
    // the next, and refused.
    bool update_timestamp(const std::string& bytes, const std::string& what);

    // `local`: read from the metadata folder, where the hashes in the
    // timestamp need not match (a trusted copy is kept for rollback checks
    // even when it is not the current one, which then throws).
    void update_snapshot(const std::string& bytes, const std::string& what, bool local);

    // `role`, delegated by the keys `keys` with `role_keys` (the root's for
    // "targets"): its version and, unless `local`, its hashes and length as
    // the snapshot gives them.
    void update_targets(const std::string& bytes, const std::string& what, const std::string& role,
                        const Keys& keys, const RoleKeys& role_keys, bool local);

  private:
    void check_final_snapshot(const std::string& what) const;

    std::uint64_t reference_time_;
    Metadata root_;
    std::optional<Metadata> timestamp_, snapshot_;
    std::map<std::string, Metadata> targets_;
};

// Checks a file's length and hashes against what metadata says of it:
// held whole, or read in pieces through `digests`.
void check_length_and_hashes(const std::string& bytes, const FileInfo& info,
                             const std::string& what);
void check_file(std::uint64_t length, Digests& digests, const FileInfo& info,
                const std::string& what);
