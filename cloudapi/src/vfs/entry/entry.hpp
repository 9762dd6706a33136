// The node of the in-memory file tree: one file or folder of one storage.
//
// An Entry is a small handle: a pointer to the account's names (one copy
// per account), two flags and one shared pointer to the entry's state. Copying an Entry shares every cell of
// that state, so a change made through any copy (a rename, a new size, a
// downloaded hash) is seen through all copies. Each cell has its own short
// reader-writer lock, taken only inside the accessors below and never held
// across a co_await; the two asynchronous one-permit locks of the state
// (download URLs, operations) are the only entry locks held across I/O.
//
// An entry does not hold its storage: it keeps the storage's `api_name` and
// `api_user` and looks the storage up on every use (`get_api`).
//
// Reference cycles are broken with weak links: a local temporary file keeps
// its shadow (which shares this entry's state) through a WeakEntry, and an
// encrypted cloud entry keeps its decrypted view through a WeakEntry (the
// view owns its crypt context, which owns the cloud entry).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vfs/provider/types.hpp"
#include "kit/core_error.hpp"
#include "vfs/entry/account_names.hpp"
#include "kit/filetime.hpp"
#include "kit/task.hpp"

namespace cloudapi::kit {
class AsyncMutex;
}  // namespace cloudapi::kit

namespace cloudapi::vfs {
class LocalTmpFile;
class PathIndex;
}  // namespace cloudapi::vfs

namespace cloudapi::vfs::crypt {
struct CryptContext;
}  // namespace cloudapi::vfs::crypt

namespace cloudapi::vfs::provider {
class CloudProvider;
}  // namespace cloudapi::vfs::provider

namespace cloudapi::vfs::entry {

using kit::AsyncMutex;
using kit::FileTime;
using kit::Result;
using kit::Task;
using kit::VoidResult;
using crypt::CryptContext;

enum class FileType : std::uint8_t {
    NamedPipe = 0,
    CharDevice = 1,
    BlockDevice = 2,
    Directory = 3,
    RegularFile = 4,
    Symlink = 5,
    Socket = 6,
};

// "NamedPipe" … "Socket".
const char* file_type_name(FileType type);
// A stored file type: 0-6 as they are, anything else RegularFile.
FileType file_type_from_stored(std::int64_t value);

enum class HashKind : std::uint8_t { Md5 = 0, Sha1 = 1, PikPakSha1 = 2 };

// "Md5", "Sha1", "PikPakSha1": also the keys of the stored hash text.
const char* hash_kind_name(HashKind kind);
std::optional<HashKind> hash_kind_from_name(std::string_view name);

using EntryHashes = std::map<HashKind, std::string>;

// The stored hash text: a JSON object keyed by hash kind names.
std::string hashes_to_json(const EntryHashes& hashes);
// Reads the stored hash text; anything but an object of kind names to
// texts gives no hashes.
EntryHashes hashes_from_json(std::string_view text);

// Marks EntryAttr::disk_mode as the file's own, so that a file of mode 000
// is not taken for one whose storage keeps no mode.
inline constexpr std::uint32_t kDiskModeKept = 0x10000;

// The cloud attributes of an entry.
struct EntryAttr {
    std::string id;
    std::string name;
    FileType filetype = FileType::RegularFile;
    std::uint64_t size = 0;
    FileTime create_time = 0;
    FileTime access_time = 0;
    FileTime write_time = 0;
    // The permission bits the local disk gives the file (07777) with
    // kDiskModeKept; 0 where the storage keeps none (or they are not known
    // yet), and the drive shows the mount's own mode.
    std::uint32_t disk_mode = 0;

    // A missing id becomes a new random UUID (36 lower-case characters),
    // each missing time the current time; the size is always 0.
    static EntryAttr make(std::optional<std::string> id, std::string name, FileType filetype,
                          std::optional<FileTime> create_time = std::nullopt,
                          std::optional<FileTime> access_time = std::nullopt,
                          std::optional<FileTime> write_time = std::nullopt);

    bool operator==(const EntryAttr&) const = default;
};

// EntryAttr { id: "…", name: "…", filetype: Directory, size: 0, … }
std::string debug_text(const EntryAttr& attr);

// One row of the directory cache's `files` table.
struct EntryData {
    std::string id;
    std::string name;
    std::string api_name;
    std::string api_user;
    std::string original_name;
    std::optional<std::string> thumbnail_url;
    std::optional<std::string> preview_url;
    std::optional<std::string> file_hash;
    std::optional<std::string> custom_data;
    std::int64_t parent_id = -1;
    std::uint64_t size = 0;
    std::int64_t create_time = 0;
    std::int64_t access_time = 0;
    std::int64_t write_time = 0;
    std::int64_t file_type = 0;

    bool operator==(const EntryData&) const = default;
};

// FILETIME to the stored Unix seconds (0 before 1970) and back.
std::int64_t stored_seconds_from_filetime(FileTime time);
FileTime filetime_from_stored_seconds(std::int64_t seconds);

class Entry;
using EntryPtr = std::shared_ptr<Entry>;
class WeakEntry;

// The optional-text cells that callers name.
enum class TextCell : std::uint8_t {
    UploadInfo,
    ShadowId,
    StoredName,
    CustomData,
    ThumbnailUrl,
    PreviewUrl,
};

// The boolean cells that callers name.
// WriteFailed: a write, cut or commit of the local copy failed, so that copy
// is never uploaded. Unlinked: the name was removed while handles were open;
// the content goes with the last of them.
// Deleted: the file went with its name (no handle was open); whoever found
// the entry before opens nothing.
enum class FlagCell : std::uint8_t { Modified, DownloadUrlRefreshing, Corrupted, WriteFailed, Unlinked, Deleted };

class Entry {
public:
    struct State;

    // ---- construction -----------------------------------------------------
    // The root storage's names, a folder named "" with a new UUID, every cell
    // at its default, both flags 0.
    static Entry new_empty();
    // `new_empty` with the given attributes and the storage's names; the
    // storage itself is not kept.
    static Entry make(EntryAttr attrib, const provider::CloudProvider& storage);
    // As `make`, with the id stored qualified by storage and account.
    static Entry new_with_qualified_id(EntryAttr attrib, const provider::CloudProvider& storage);
    // The root "/" of the virtual file system.
    static Entry new_root();
    // An entry from a stored row. NotFound when the row's storage is not
    // registered. Names ending in ".tvcrypto" are decrypted when a password
    // is at hand; the parent is not set.
    static Result<EntryPtr> new_from_entry_data(const EntryData& row, const Entry& parent);
    // What loading the rows of one listing keeps from one row to the next:
    // the account of the row before, whose storage and names are looked up
    // once for all its rows.
    struct RowAccount {
        std::string api_name;
        std::string api_user;
        std::shared_ptr<provider::CloudProvider> storage;
        const AccountNames* names = nullptr;
    };
    // new_from_entry_data for the next of many rows, taking the row's texts.
    static Result<EntryPtr> new_from_entry_data(EntryData&& row, const Entry& parent, RowAccount& last);

    // The stored row (of the encrypted cloud object for an entry of an
    // unlocked encrypted folder); parent_id is -1.
    EntryData to_entry_data() const;

    // ---- identity of the storage -------------------------------------------
    const std::string& api_name() const { return names_->api_name; }
    const std::string& api_user() const { return names_->api_user; }
    bool is_root() const { return is_root_ != 0; }
    bool qualify_id() const { return qualify_id_ != 0; }

    // The registered storage of (api_name, api_user), else the root storage.
    std::shared_ptr<provider::CloudProvider> get_api() const;
    // The storage that holds the bytes: that of the crypt context's base
    // entry when there is one, else get_api().
    std::shared_ptr<provider::CloudProvider> get_entry_api() const;

    // ---- attributes ---------------------------------------------------------
    EntryAttr get_attr() const;
    void set_attrib(EntryAttr attrib);

    std::string get_id() const;
    // Changes the id in memory and in the directory cache's database (a
    // failure there is logged, never returned), then that of the decrypted
    // view; a changed id drops the download links fetched for the old one.
    // Runs SQLite statements: not on a runtime worker when the cache is
    // persisted.
    void set_id(std::string id);
    // The qualified id "{api_name-api_user}id" when qualify_id, else the id.
    std::string get_qualified_id() const;

    std::string get_name() const;
    // The name compared bytewise with `name` (without copying it): below 0
    // when it sorts first, 0 when equal, above 0 when it sorts after.
    int compare_name(std::string_view name) const;
    // Invalid UTF-8 sequences become U+FFFD.
    void set_name(std::string_view bytes);
    std::string get_original_name() const;
    void set_original_name(std::string name);

    bool is_dir() const;
    bool is_file() const;
    // The linked entry's size; for a local storage the file's current length
    // (0 when unreadable); else the attribute.
    std::uint64_t get_size() const;
    void set_size(std::uint64_t size);
    // Replaces the access and write times that are given (one lock section).
    void set_times(std::optional<FileTime> access_time, std::optional<FileTime> write_time);
    // The permission bits (0777) its storage now gives the file.
    void set_disk_mode(std::uint32_t mode);

    // ---- optional texts and flags -------------------------------------------
    std::optional<std::string> get_custom_data() const;
    std::optional<std::string> get_thumbnail_url() const;
    std::optional<std::string> get_preview_url() const;
    std::optional<std::string> get_upload_info_string() const;
    void set_optional_text(TextCell cell, std::string_view bytes);
    void clear_optional_text(TextCell cell);

    bool get_shared_flag(FlagCell cell) const;
    void set_shared_flag(FlagCell cell, bool value);
    // Sets the flag; true when it was clear before (one lock section).
    bool raise_shared_flag(FlagCell cell);
    bool is_corrupted() const { return get_shared_flag(FlagCell::Corrupted); }
    bool is_modified() const { return get_shared_flag(FlagCell::Modified); }

    // Failed ranged reads of this entry so far.
    void note_read_failure();
    std::uint8_t get_read_failures() const;
    // A successful read ends a bad spell: the count starts again from 0.
    void clear_read_failures();

    // ---- hashes ---------------------------------------------------------------
    void set_hash(HashKind kind, std::string text);
    std::optional<std::string> get_hash(HashKind kind) const;
    EntryHashes get_hashes() const;
    void clear_hashes();

    // ---- upload names ------------------------------------------------------------
    std::optional<std::string> get_stored_name_cell() const;
    // The last component of stored_name when set, else the name.
    std::string get_stored_name() const;
    // Gives stored_name a value when it has none: the parent folder of the
    // path joined with a new UUID plus the name's extension.
    void ensure_upload_name();
    std::optional<std::string> get_shadow_id() const;
    // The first failure kept since the last clear (see mark_copy_failed).
    void keep_write_failure(const kit::CoreError& failure);
    std::optional<kit::CoreError> get_write_failure() const;
    void clear_write_failure();
    // Sets shadow_id to the id unless it is set already (one lock section).
    void ensure_shadow_id();
    // Reads shadow_id and leaves it empty (one lock section).
    std::optional<std::string> take_shadow_id();
    // The id under which an upload stored the file's new content, set by a
    // storage whose ids are paths as its upload lands: the object stays
    // there whatever id a rename or a move of the still waiting file gives
    // the entry meanwhile, until the completion puts it in place (a move of
    // the object at the storage carries it along).
    std::optional<std::string> get_uploaded_id() const;
    void set_uploaded_id(std::string id);
    // Reads uploaded_id and leaves it empty (one lock section).
    std::optional<std::string> take_uploaded_id();

    // ---- tree -------------------------------------------------------------------
    std::optional<Entry> get_parent() const;
    // Also moves the crypt context's base entry under the same parent.
    void set_parent(const Entry& parent);
    // "/" for an entry without a parent; else the names of the ancestors
    // joined with "/"; the decrypted view's path when there is one.
    std::string get_path() const;
    bool has_path(std::string_view path) const;
    // The file system's listing of this entry's path (no process info).
    Task<Result<std::vector<EntryPtr>>> fetch_children_by_path(bool force_refresh,
                                                               bool check_expiry,
                                                               bool event_flag) const;

    // ---- attached files and views ------------------------------------------------
    std::shared_ptr<LocalTmpFile> get_local_entry() const;
    void set_local_entry(std::shared_ptr<LocalTmpFile> file);
    void clear_local_entry();
    // Attaches a new local temporary file from the local-folder storage's
    // `create_tmp_local_file`, unless one is attached already. With
    // keep_shadow the cloud copy stays readable through a shadow, and ranged
    // reads of it are clamped to the size before the change.
    Task<VoidResult> create_local_entry(std::uint64_t fh, std::uint32_t open_flags,
                                        bool keep_shadow);
    std::optional<Entry> get_linked_entry() const;
    void set_linked_entry(const Entry& linked);
    void clear_linked_entry();
    // The size of the local temporary file's own entry, when one is attached.
    void refresh_size_from_local_file();
    std::optional<std::uint64_t> get_download_size_cell() const;
    // The length to which ranged reads of the cloud copy are clamped: the
    // download_size cell when set, else get_size().
    std::uint64_t get_download_size() const;
    void set_download_size(std::uint64_t size);
    void clear_download_size();
    // The whole content of a file that exists only in memory.
    std::shared_ptr<const std::vector<std::uint8_t>> get_inline_content() const;
    void set_inline_content(std::span<const std::uint8_t> bytes);

    std::shared_ptr<CryptContext> get_crypt_context() const;
    void set_crypt_context(std::shared_ptr<CryptContext> context);
    std::optional<Entry> get_decrypted_view() const;
    // Gives the view this entry's id, then remembers it (weakly).
    void set_decrypted_view(const Entry& view);
    // Forgets the view when its folder is locked again.
    void clear_decrypted_view();

    // ---- download URLs (see entry/download_url.hpp for the cached look-up) ----------
    // A copy of the cached records, in the order they were stored.
    std::vector<provider::DownloadUrl> get_download_urls() const;
    // Drops the records that expire within 15 s of `now` and appends `record`,
    // in one lock section.
    void store_download_url(provider::DownloadUrl record, FileTime now);
    // Removes every record of `url`, then appends `record`.
    void replace_download_url(std::string_view url, provider::DownloadUrl record);
    // Leaves `record` as the only record.
    void replace_single_record(provider::DownloadUrl record);
    void clear_download_urls();

    // ---- the two locks held across I/O ---------------------------------------------------
    // Serialises fetching download URLs of this entry.
    AsyncMutex& download_url_lock() const;
    // Held while the entry is deleted, renamed or gets a new sub-folder.
    AsyncMutex& operation_lock() const;
    // Held while the first write or size change attaches a local temporary file.
    AsyncMutex& local_entry_lock() const;

    // ---- sharing ----------------------------------------------------------------------
    // How many handles share this entry's state (the directory cache's
    // "referenced" test).
    long share_count() const;
    bool shares_state_with(const Entry& other) const { return state_ == other.state_; }
    // Whether this entry and `other` stand for one record as its storage
    // lists it: the same storage, attributes and hashes, and neither holds
    // more than a listing gives (no flag raised, no rare field set). One
    // entry is always its own record.
    bool is_same_listed_record(const Entry& other) const;
    // Whether this entry is what a listing of `storage` makes of `attrib`:
    // those attributes, no hashes, and nothing more held.
    bool is_listed_record_of(const EntryAttr& attrib, const provider::CloudProvider& storage) const;

    // Entry { attrib: EntryAttr { … }, api: "…", has_parent: …, has_local_entry: … }
    std::string debug_text() const;

private:
    friend class WeakEntry;
    Entry(const AccountNames& names, std::shared_ptr<State> state, std::uint8_t is_root,
          std::uint8_t qualify_id);

    const AccountNames* names_;
    std::shared_ptr<State> state_;
    std::uint8_t is_root_ = 0;
    std::uint8_t qualify_id_ = 0;
};

// A handle that does not keep the entry's state alive.
class WeakEntry {
public:
    WeakEntry() = default;
    explicit WeakEntry(const Entry& entry);

    // The entry while some handle still holds its state.
    std::optional<Entry> lock() const;
    bool expired() const { return state_.expired(); }

private:
    const AccountNames* names_ = nullptr;
    std::weak_ptr<Entry::State> state_;
    std::uint8_t is_root_ = 0;
    std::uint8_t qualify_id_ = 0;
};

// The result of the folder's storage's on_entry_created(child).
VoidResult notify_provider_of_entry(const Entry& folder, EntryPtr child);

// Puts (path -> entry) into the path index, replacing any entry there.
void index_entry_path(PathIndex& index, std::string_view path, EntryPtr entry);

// The virtual path of a stored object from the directory cache's database;
// none while the cache is not persisted; SqliteError when the object or its
// folder is not stored. Blocking SQLite work.
Result<std::optional<std::string>> get_entry_path_from_db(std::string_view api_name,
                                                          std::string_view api_user,
                                                          bool qualified, std::string_view id);

}  // namespace cloudapi::vfs::entry
