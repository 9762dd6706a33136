// The file-properties store: settings that belong to one folder of the
// virtual tree rather than to the whole system (the lifetime of its cached
// listings, the remembered password of an encrypted folder).
//
// Records live in a tree keyed by path components (the authority for reads)
// and are written through to the key-value store "fileproperties.db" in the
// data folder, one value per path. Since that file holds passwords it is
// written with mode 0600.
//
// Lock order: the store lock (store_mutex_) before the tree lock; no
// operation waits for the store while it holds the tree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kit/core_error.hpp"
#include "kit/filetime.hpp"
#include "settings/kv_store.hpp"
#include "kit/task.hpp"
#include "kit/vpath.hpp"

namespace cloudapi::cache {

using kit::FileTime;
using kit::Task;
using kit::VPath;
using kit::VoidResult;
using settings::KvStore;

// A time the service gave a file, with what its storage said of the file
// then: it holds while the storage still lists that time and size.
struct KeptTime {
    FileTime write_time = 0;
    // The storage's own time of the file (unix seconds) and its size.
    std::int64_t storage_time = 0;
    std::uint64_t storage_size = 0;

    bool operator==(const KeptTime&) const = default;
};

struct FileProperty {
    // Lifetime of the cached listings of this folder and of the folders
    // below it without a record of their own.
    std::optional<std::uint64_t> dir_cache_time_secs;
    // Not used by this program; kept and written back as loaded.
    std::optional<std::uint16_t> reserved;
    // The remembered password of the encrypted folder at this path: a
    // secret, never logged.
    std::optional<std::string> password;
    // The user asked to keep the password in memory only: no write of the
    // record, whatever field it changes, takes the password to the file.
    // Not stored itself (a loaded record was persisted).
    bool password_in_memory_only = false;
    // The plain name of the encrypted folder at this (stored) path, known
    // since this device made or unlocked it: the name a locked folder keeps
    // for itself and answers an unlock by.
    std::optional<std::string> plain_name = std::nullopt;
    // A modification time given to the file at this (stored) path on a
    // storage that keeps none a client sets.
    std::optional<KeptTime> kept_time = std::nullopt;

    bool operator==(const FileProperty&) const = default;
};

// The stored value of a record: a tag byte (0 absent, 1 present) before
// each field; the lifetime as 8 bytes, `reserved` as 2, the password as an
// 8-byte length and its UTF-8 bytes; integers little-endian. A plain name
// follows as the password does, and then a kept time (its three numbers as
// 8 bytes each), each only when the record has it or a later field (so that
// a record without them keeps its older form).
std::string encode_file_property(const FileProperty& property);
// None for a value that is too short, has another tag byte or holds a
// password that is not UTF-8. Bytes after the record that are no plain
// name or kept time are ignored.
std::optional<FileProperty> decode_file_property(std::string_view bytes);

class FileProperties {
public:
    // Opens the store file (see KvStore::load_or_create); the tree starts
    // empty until load_file_properties().
    explicit FileProperties(std::filesystem::path store_path);
    FileProperties(const FileProperties&) = delete;
    FileProperties& operator=(const FileProperties&) = delete;

    // Fills the tree from the store; values that do not decode are skipped.
    void load_file_properties();

    // walk false: the record of exactly that path. walk true: the record of
    // the deepest node on the way down that has one (a nearer record
    // replaces an ancestor's as a whole). None when there is no such record.
    std::optional<FileProperty> get_effective_file_property(const VPath& path, bool walk) const;

    // The effective record's lifetime when it has one, else the setting
    // dir_cache_ttl_secs. A look-up slower than 100 ms is logged.
    std::uint64_t get_effective_dir_cache_time_secs(const VPath& path) const;
    // The same with the global lifetime given by the caller.
    std::uint64_t get_effective_dir_cache_time_secs(const VPath& path,
                                                    std::uint64_t global_ttl_secs) const;

    // Sets or clears the remembered password of a path, keeping the other
    // fields of its record. With persist the record is also written to the
    // file; without, the password lasts until the process ends, later
    // writes of the record leave it out, and a record the file already holds
    // is rewritten without its saved password.
    Task<void> set_file_property(const VPath& path, std::optional<std::string> password,
                                 bool persist);
    // Sets or clears the folder's own listing lifetime; always persisted.
    Task<void> set_dir_cache_time_secs(const VPath& path, std::optional<std::uint64_t> secs);
    // Moves the record of exactly `old_path` to `new_path` (records below
    // stay where they are), in the tree and in the file.
    Task<void> move_file_property(const VPath& old_path, const VPath& new_path);

    // Writes one record into the store under the path's key (memory only;
    // the file changes on the next save), without its password when that
    // is memory-only.
    void store_file_property(const VPath& path, const FileProperty& property);

    // Writes the store's file when it holds records a failed save left
    // unwritten (for the shutdown). Blocking file work.
    VoidResult flush() { return store_.dump(); }
    // Forgets every record, in memory and in the file, which is deleted; a
    // later flush does not write it back. Blocking file work.
    VoidResult clear_and_remove_file();

    // The plain-name record (defined in cache/plain_name_record.cpp).
    // Sets the plain name of the encrypted folder stored at `stored_path`;
    // always persisted.
    Task<void> set_plain_name(const VPath& stored_path, std::string plain_name);
    // The plain name of a record that has one follows a rename of its
    // folder; a path without such a record gets none.
    Task<void> rename_plain_name(const VPath& stored_path, std::string plain_name);
    // The stored names, in the folder `parent`, of the encrypted folders
    // whose recorded plain name is `plain_name`.
    std::vector<std::string> stored_names_of(const VPath& parent, std::string_view plain_name) const;
    // Whether a path directly in `folder` has a password or a plain name
    // recorded: a listing of the folder may show a child of it under its
    // plain name.
    bool holds_names_below(const VPath& folder) const;

    // The kept-time record (defined in cache/kept_time_record.cpp), keyed
    // by the file's stored path; always persisted.
    std::optional<KeptTime> kept_time(const VPath& stored_path) const;
    Task<void> set_kept_time(const VPath& stored_path, KeptTime kept);
    Task<void> drop_kept_time(const VPath& stored_path);
    // The kept times at or below `from` follow it to `to` (a file or a
    // folder renamed or moved at its storage); a kept time at `to` before
    // is dropped when `from` has none.
    Task<void> move_kept_times(const VPath& from, const VPath& to);
    // Drops the kept times of the files in `folder` whose names a listing
    // of it no longer holds (deleted at the storage).
    Task<void> drop_kept_times_of_unlisted(const VPath& folder, const std::unordered_set<std::string>& listed);

    const std::filesystem::path& store_path() const { return store_.path(); }

private:
    struct Node {
        std::optional<FileProperty> record;
        std::unordered_map<std::string, std::unique_ptr<Node>> children;
    };

    Node& node_for(const VPath& path);  // creates missing nodes; tree lock held
    // Changes the record of `path` (made when missing) and, when `change`
    // answers true, stores it: under the store lock from before the change
    // until it is stored, store lock first and tree lock second (the order
    // of the load), so that an older copy is never stored after a newer one.
    // Whether it was stored.
    bool change_and_store(const VPath& path, const std::function<bool(FileProperty&)>& change);
    // Saves the store off the runtime; a failure is logged at ERROR.
    Task<void> save();

    KvStore store_;
    std::mutex store_mutex_;  // serialises read-modify-write of the store
    mutable std::shared_mutex tree_mutex_;
    Node root_;
};

// The process-wide store (over "fileproperties.db" in the data folder),
// built on first use.
FileProperties& file_properties();

// The remembered password of exactly that path, if any.
std::optional<std::string> get_effective_property_text(const FileProperties& store,
                                                       std::string_view path);

}  // namespace cloudapi::cache
