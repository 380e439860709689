// TUF's client workflow over a TrustedMetadataSet: refresh the top-level
// metadata, find a target through the delegations, download and verify it.
#pragma once

#include "fetcher.h"
#include "trusted_set.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

// The most the updater reads or follows, as the reference client sets them.
struct Limits {
    int max_root_rotations = 256;
    int max_delegations = 32; // roles visited in one target search
    std::uint64_t root_max_length = 512000;
    std::uint64_t timestamp_max_length = 16384;
    std::uint64_t snapshot_max_length = 2000000;
    std::uint64_t targets_max_length = 5000000;
    // The most any metadata file may be, whatever length signed metadata
    // gives it: metadata is held in memory.
    std::uint64_t metadata_ceiling = 64 * 1024 * 1024;
};

struct Places {
    std::wstring metadata_dir;
    std::string metadata_url; // without a trailing '/'
    std::string target_base_url;
    std::wstring target_dir;
};

class Updater {
  public:
    Updater(const Places& places, Fetcher& fetcher, Limits limits = Limits());

    // Root, timestamp, snapshot and top-level targets, each verified and
    // stored in the metadata folder.
    void refresh();

    // What the delegations say of `target_path`, or nothing when no role
    // trusted for it lists it.
    std::optional<FileInfo> find_target(const std::string& target_path);

    // The file for `target_path` in the target folder: kept when it is
    // already the one described, else downloaded and verified. Returns
    // whether it was downloaded.
    bool download_target(const std::string& target_path, const FileInfo& info,
                         std::wstring* stored_as);

    // Told of each piece of a download: bytes so far, of how many.
    void on_progress(std::function<void(std::uint64_t, std::uint64_t)> progress)
    {
        progress_ = std::move(progress);
    }

    // The trusted root.
    const Metadata& root() const { return trusted_->root(); }

    // `name` in the folder `folder` beside the targets: a file that no
    // metadata describes because it proves itself (a signed statement), at
    // most `max_length` bytes; nothing when the server has none.
    std::optional<std::string> fetch_beside_targets(const std::string& folder,
                                                    const std::string& name,
                                                    std::uint64_t max_length);

    // The targets that the top-level targets role lists itself.
    const std::map<std::string, FileInfo>& top_level_targets() const
    {
        return trusted_->targets("targets")->targets;
    }

  private:
    std::wstring metadata_path(const std::string& role) const;
    std::string metadata_what(const std::string& role, const std::string& url) const;
    std::string metadata_url(const std::string& role, std::int64_t version) const;
    std::optional<std::string> read_local(const std::string& role, std::uint64_t max_length) const;
    void persist(const std::string& role, const std::string& bytes);
    // How much of a metadata file to read: the length the metadata above
    // gives (up to the ceiling), or `otherwise`.
    std::uint64_t bound(const FileInfo& described, std::uint64_t otherwise) const;

    void load_root();
    void load_timestamp();
    void load_snapshot();
    const Metadata& load_targets(const std::string& role, const Keys& keys,
                                 const RoleKeys& role_keys);

    Places places_;
    Fetcher& fetcher_;
    Limits limits_;
    std::uint64_t reference_time_;
    std::unique_ptr<TrustedMetadataSet> trusted_;
    std::function<void(std::uint64_t, std::uint64_t)> progress_;
};

// Refuses unless the open file `file` (a HANDLE) is the one `info`
// describes, read from its start.
void check_open_file(void* file, const FileInfo& info, const std::string& what);

// The targets' address for a repository whose metadata is at
// `metadata_url`: the folder "targets" beside the metadata's, or under the
// host's root when the metadata is there ("https://host" gives
// "https://host/targets").
std::string targets_url(const std::string& metadata_url);

// `text` percent-encoded for a URL: all but RFC 3986's unreserved
// characters, and '/' when `keep_slashes` (a target path's folders).
std::string url_quote(const std::string& text, bool keep_slashes);
