/*
 * Runs TUF's client workflow over a TrustedMetadataSet. refresh loads the root, following newer
 * root versions from the server, then the timestamp, the snapshot and the top-level targets. Each
 * step first tries the copy in the metadata folder and stores what it fetched once it is verified.
 * find_target walks the delegations depth-first and loads each role's targets as it reaches them.
 * download_target keeps a file that already matches, or else streams the target into an AtomicFile
 * while hashing it, and commits only after the length and hashes match. trusted_ is null until
 * refresh; find_target calls refresh itself, but download_target and the accessors dereference
 * trusted_ directly.
 */
#include "updater.h"

#include "failure.h"
#include "storage.h"

#include <windows.h>

#include <algorithm>
#include <set>
#include <vector>

// These role names are used as file names as they stand; every other role goes through
// safe_file_name.
static const std::set<std::string> kTopLevel = {"root", "timestamp", "snapshot", "targets"};

// RFC 3986's unreserved characters.
static bool unreserved(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

static bool unreserved_or_slash(unsigned char c)
{
    return c == '/' || unreserved(c);
}

// "a b/c" gives "a%20b/c" when `keep_slashes` is set; otherwise its slash is encoded too.
std::string url_quote(const std::string& text, bool keep_slashes)
{
    return percent_encode(text, keep_slashes ? unreserved_or_slash : unreserved);
}

static std::string without_trailing_slash(std::string url)
{
    // All trailing slashes go, so "x//" becomes "x".
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url;
}

std::string targets_url(const std::string& metadata_url)
{
    std::string url = without_trailing_slash(metadata_url);
    size_t scheme = url.find("://");
    size_t path = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    if (path == std::string::npos) // the metadata at the host's root
        return url + "/targets";
    // The last path segment is replaced by "targets".
    return url.substr(0, url.rfind('/')) + "/targets";
}

Updater::Updater(const Places& places, Fetcher& fetcher, Limits limits)
    : places_(places), fetcher_(fetcher), limits_(limits), reference_time_(now_utc())
{
    // Trailing slashes are stripped so that joining with "/" gives exactly one slash.
    places_.metadata_url = without_trailing_slash(places_.metadata_url);
    places_.target_base_url = without_trailing_slash(places_.target_base_url);
}

std::wstring Updater::metadata_path(const std::string& role) const
{
    std::string name = kTopLevel.count(role) ? role : safe_file_name(role);
    return places_.metadata_dir + L"\\" + widen(name + ".json");
}

std::string Updater::metadata_url(const std::string& role, std::int64_t version) const
{
    std::string name = url_quote(role, false) + ".json";
    // A positive version gives the consistent-snapshot name: version 7 of "targets" is
    // ".../7.targets.json". Version 0 gives ".../targets.json".
    if (version > 0)
        name = std::to_string(version) + "." + name;
    return places_.metadata_url + "/" + name;
}

std::string Updater::metadata_what(const std::string& role, const std::string& url) const
{
    return role + ".json from " + url;
}

std::optional<std::string> Updater::read_local(const std::string& role,
                                               std::uint64_t max_length) const
{
    try {
        return read_file(metadata_path(role), max_length);
    } catch (const Failure&) {
        return std::nullopt; // an unreadable copy is no copy: it is fetched again
    }
}

void Updater::persist(const std::string& role, const std::string& bytes)
{
    write_file_atomically(metadata_path(role), bytes);
}

std::uint64_t Updater::bound(const FileInfo& described, std::uint64_t otherwise) const
{
    // A length of 3000 gives 3000, a length above metadata_ceiling gives the ceiling, and a
    // negative length (none given) gives `otherwise`.
    if (described.length < 0)
        return otherwise;
    return std::min(std::uint64_t(described.length), limits_.metadata_ceiling);
}

void Updater::load_root()
{
    std::wstring path = metadata_path("root");
    std::optional<std::string> root = read_file(path, limits_.root_max_length);
    // Trust must start from a local root; the network alone never supplies the first one.
    if (!root)
        throw Failure("no trusted root in " + narrow(places_.metadata_dir) +
                      ": trust one first with the init command");
    trusted_ =
        std::make_unique<TrustedMetadataSet>(*root, "the trusted " + narrow(path), reference_time_);
    bool rotated = false; // the timestamp's or the snapshot's keys
    // Identities are compared, not key ids, so the same keys listed under new ids do not count as
    // a rotation. Ids with no key are skipped. A change of threshold also counts as a change.
    auto signers = [](const Metadata& root, const char* role) {
        std::set<Bytes> keys;
        for (const std::string& id : root.roles.at(role).keyids)
            if (root.keys.count(id))
                keys.insert(root.keys.at(id).identity);
        return std::make_pair(keys, root.roles.at(role).threshold);
    };
    // With version 3 trusted and a limit of 256, versions 4 through 259 are tried.
    std::int64_t last = trusted_->root().version + limits_.max_root_rotations;
    for (std::int64_t version = trusted_->root().version + 1; version <= last; ++version) {
        std::string url = metadata_url("root", version);
        std::string bytes;
        try {
            bytes = fetcher_.fetch_bytes(url, limits_.root_max_length);
        } catch (const NotFound&) {
            break; // the newest root
        }
        // The signer sets are taken before the update so they can be compared with the new root's.
        auto timestamp = signers(trusted_->root(), "timestamp");
        auto snapshot = signers(trusted_->root(), "snapshot");
        trusted_->update_root(bytes, metadata_what("root", url));
        rotated = rotated || timestamp != signers(trusted_->root(), "timestamp") ||
                  snapshot != signers(trusted_->root(), "snapshot");
        // Each root is stored as soon as it is verified, so progress survives a later failure.
        persist("root", bytes);
    }
    // Fast-forward recovery: metadata that the old keys signed, perhaps with
    // a version pushed high by whoever held them, is no longer trusted.
    if (rotated) {
        remove_file(metadata_path("timestamp"));
        remove_file(metadata_path("snapshot"));
    }
    // Only the newest root's expiry matters; intermediate roots may well have expired.
    trusted_->check_root_expiry();
}

void Updater::load_timestamp()
{
    // The local copy is loaded first so that the fetched timestamp is checked against it for
    // rollback.
    if (auto local = read_local("timestamp", limits_.timestamp_max_length)) {
        try {
            trusted_->update_timestamp(*local, "the trusted timestamp.json");
        } catch (const Failure&) {
            // Not signed by the current keys, or malformed: the new one is
            // compared with nothing. (An expired one stays, for the
            // rollback check.)
        }
    }
    std::string url = metadata_url("timestamp", 0);
    std::string bytes = fetcher_.fetch_bytes(url, limits_.timestamp_max_length);
    // A timestamp with the same version is not stored. An expired one throws before it is stored.
    if (trusted_->update_timestamp(bytes, metadata_what("timestamp", url)))
        persist("timestamp", bytes);
}

void Updater::load_snapshot()
{
    if (auto local = read_local("snapshot", limits_.snapshot_max_length)) {
        try {
            // With `local`, the hashes are skipped. Success means the copy is unexpired and is the
            // version the timestamp names; on failure it may still be held, for the rollback check
            // on the fetched one.
            trusted_->update_snapshot(*local, "the trusted snapshot.json", true);
            return; // still the one the timestamp names
        } catch (const Failure&) {
        }
    }
    const FileInfo& described = trusted_->timestamp()->meta.at("snapshot.json");
    // The timestamp's description of the snapshot bounds how much is read.
    std::uint64_t max_length = bound(described, limits_.snapshot_max_length);
    std::string url =
        metadata_url("snapshot", trusted_->root().consistent_snapshot ? described.version : 0);
    std::string bytes = fetcher_.fetch_bytes(url, max_length);
    trusted_->update_snapshot(bytes, metadata_what("snapshot", url), false);
    // The snapshot is stored only after update_snapshot has verified it.
    persist("snapshot", bytes);
}

const Metadata& Updater::load_targets(const std::string& role, const Keys& keys,
                                      const RoleKeys& role_keys)
{
    // Verified in this run, perhaps through another delegator: it must
    // stand for this one too.
    if (const Metadata* trusted = trusted_->targets(role)) {
        try {
            // A role reached through a second delegator must also verify under that delegator's
            // keys. If it fails, it is loaded again from the local copy or the server.
            verify_delegate(keys, role_keys, *trusted, role);
            return *trusted;
        } catch (const Failure&) {
        }
    }
    if (auto local = read_local(role, limits_.targets_max_length)) {
        try {
            trusted_->update_targets(*local, "the trusted " + role + ".json", role, keys, role_keys,
                                     true);
            return *trusted_->targets(role);
        } catch (const Failure&) {
        }
    }
    // The listing is needed here for the version in the URL and for the read bound; update_targets
    // checks it again.
    auto described = trusted_->snapshot()->meta.find(role + ".json");
    if (described == trusted_->snapshot()->meta.end())
        throw Failure("the snapshot does not list " + role + ".json");
    std::uint64_t max_length = bound(described->second, limits_.targets_max_length);
    std::string url =
        metadata_url(role, trusted_->root().consistent_snapshot ? described->second.version : 0);
    std::string bytes = fetcher_.fetch_bytes(url, max_length);
    trusted_->update_targets(bytes, metadata_what(role, url), role, keys, role_keys, false);
    persist(role, bytes);
    return *trusted_->targets(role);
}

void Updater::refresh()
{
    // The order is required: TrustedMetadataSet refuses each role before the one above it. The
    // top-level targets are verified by the root's keys.
    load_root();
    load_timestamp();
    load_snapshot();
    load_targets("targets", trusted_->root().keys, trusted_->root().roles.at("targets"));
}

std::optional<FileInfo> Updater::find_target(const std::string& target_path)
{
    if (!trusted_)
        refresh();
    // Pre-order depth-first: each role's own targets, then the roles it
    // delegates the path to, in order; a terminating delegation ends the
    // search below it.
    struct Visit {
        std::string role;
        Keys keys; // the delegator's
        RoleKeys role_keys;
    };
    // The vector is a stack: its back is visited next.
    std::vector<Visit> to_visit{
        {"targets", trusted_->root().keys, trusted_->root().roles.at("targets")}};
    std::set<std::string> visited;
    // The budget counts roles loaded, not skipped duplicates; with 32, at most 32 roles' targets
    // are loaded in a search.
    int budget = limits_.max_delegations;
    while (budget > 0 && !to_visit.empty()) {
        Visit visit = to_visit.back();
        to_visit.pop_back();
        // Skipping roles already seen stops cycles in the delegations.
        if (visited.count(visit.role))
            continue;
        const Metadata& targets = load_targets(visit.role, visit.keys, visit.role_keys);
        auto found = targets.targets.find(target_path);
        // The first role in the walk that lists the path decides. No later role is consulted.
        if (found != targets.targets.end())
            return found->second;
        visited.insert(visit.role);
        --budget;
        if (!targets.delegations)
            continue;
        std::vector<Visit> children;
        for (const Delegate& delegate : delegates_for(*targets.delegations, target_path)) {
            // A child is verified with the keys its delegator's delegations hold and the key ids
            // and threshold its delegate entry gives.
            children.push_back({delegate.name, targets.delegations->keys, delegate.keys});
            if (delegate.terminating) {
                // Delegates listed before the terminating one stay queued. Everything else
                // waiting, including other branches, is dropped.
                to_visit.clear();
                break;
            }
        }
        // Children are pushed in reverse so that the first delegate is popped first.
        to_visit.insert(to_visit.end(), children.rbegin(), children.rend());
    }
    return std::nullopt;
}

void check_open_file(void* file, const FileInfo& info, const std::string& what)
{
    LARGE_INTEGER start{}, size{};
    // The file pointer is moved to the start, so a handle that has already been read can be
    // checked again.
    if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN) || !GetFileSizeEx(file, &size))
        throw Failure(windows_error("could not read " + what, GetLastError()));
    // The size is compared before hashing, so a file of the wrong size is refused without being
    // read.
    if (size.QuadPart != info.length) // not read at all
        throw Failure(what + " is " + std::to_string(size.QuadPart) + " bytes, not " +
                      std::to_string(info.length));
    Digests digests(info.hashes);
    std::uint64_t length = 0;
    std::vector<char> buffer(64 * 1024);
    DWORD read = 0;
    // A read error ends the loop early, and the shorter count then fails check_file's length
    // check.
    while (ReadFile(file, buffer.data(), DWORD(buffer.size()), &read, nullptr) && read) {
        digests.update(buffer.data(), read);
        length += read;
    }
    check_file(length, digests, info, what);
}

// Whether `path` already holds the target `info` describes.
static bool holds_target(const std::wstring& path, const FileInfo& info)
{
    // FILE_SHARE_READ lets others read the file but not write to it while it is checked.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    // A missing or unopenable file means the target must be downloaded.
    if (file == INVALID_HANDLE_VALUE)
        return false;
    // The handle is closed on both paths.
    try {
        check_open_file(file, info, "the kept file");
        CloseHandle(file);
        return true;
    } catch (const Failure&) {
        CloseHandle(file);
        return false;
    }
}

std::optional<std::string> Updater::fetch_beside_targets(const std::string& folder,
                                                         const std::string& name,
                                                         std::uint64_t max_length)
{
    // Slashes in `folder` are kept as path separators, while slashes in `name` are encoded.
    std::string url =
        places_.target_base_url + "/" + url_quote(folder, true) + "/" + url_quote(name, false);
    try {
        return fetcher_.fetch_bytes(url, max_length);
    } catch (const NotFound&) {
        return std::nullopt;
    }
}

bool Updater::download_target(const std::string& target_path, const FileInfo& info,
                              std::wstring* stored_as)
{
    // safe_file_name flattens the target path into a single file name directly in target_dir.
    std::wstring path = places_.target_dir + L"\\" + widen(safe_file_name(target_path));
    *stored_as = path;
    // An algorithm that cannot be computed is refused before anything is downloaded.
    for (const auto& hash : info.hashes)
        if (!is_known_hash(hash.first))
            throw Failure("the target " + target_path + " is described by a " + hash.first +
                          " hash, which this updater cannot compute");
    if (holds_target(path, info))
        return false;

    std::string name = url_quote(target_path, true);
    if (trusted_->root().consistent_snapshot) {
        // sha256 is preferred; otherwise the first algorithm in the map's order is used.
        // "dir/app.zip" becomes "dir/<hash>.app.zip".
        auto hash = info.hashes.count("sha256") ? info.hashes.find("sha256") : info.hashes.begin();
        size_t slash = name.rfind('/');
        size_t at = slash == std::string::npos ? 0 : slash + 1;
        name.insert(at, hash->second + ".");
    }
    std::string url = places_.target_base_url + "/" + name;
    // The download goes to the temporary file. If the fetch or the check throws, the destructor
    // removes it and the old file at `path` stays.
    AtomicFile file(path);
    Digests digests(info.hashes);
    std::uint64_t length = 0;
    fetcher_.fetch(url, std::uint64_t(info.length), [&](const char* data, size_t size) {
        file.write(data, size);
        digests.update(data, size);
        length += size;
        if (progress_)
            progress_(length, std::uint64_t(info.length));
    });
    // The file is verified before the commit, so `path` only ever takes a file that matched.
    check_file(length, digests, info, "the target " + target_path + " from " + url);
    file.commit();
    return true;
}
