/*
 * Builds and reads the handles of the file tree and converts them to and from rows of the
 * directory cache. Plain attributes, flags, hashes and rarely used fields sit in separately locked
 * cells, so two getters called in a row may see different moments. A stored row comes in through
 * new_from_entry_data, which finds the storage, fills the cells and returns a decrypted view where
 * it can; to_entry_data goes the other way and describes the encrypted object. A change of name is
 * reported to the rename counter once the attribute lock is released. The root and qualified-id
 * marks belong to the handle, not to the shared state.
 */
#include "vfs/entry/entry.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vfs/provider/api.hpp"
#include "vfs/local_disk/local_ops.hpp"
#include "vfs/local_disk/local_path.hpp"
#include "vfs/provider/cloud_api_registry.hpp"
#include "vfs/crypt/crypt_context.hpp"
#include "vfs/entry/names.hpp"
#include "cache/dir_cache/rename_generation.hpp"
#include "vfs/entry/state.hpp"
#include "cache/file_properties.hpp"
#include "vfs/local_tmp_file.hpp"
#include "kit/logging/logging.hpp"
#include "kit/nesting_depth.hpp"
#include "kit/text_forms.hpp"
#include "vfs/entry/log_target.hpp"

namespace cloudapi::vfs::entry {

using cache::file_properties;
using cache::get_effective_property_text;
using cache::dir_cache::note_entry_renamed;
using kit::AsyncMutex;
using kit::Cell;
using kit::ErrorKind;
using kit::FileTime;
using kit::Result;
using kit::VoidResult;
using kit::debug_quoted;
using kit::fail;
using kit::filetime_from_unix_seconds;
using kit::filetime_now;
using kit::json_nesting_beyond;
using kit::kFileTimeTicksPerSecond;
using kit::kUnixEpochFileTime;
using kit::utf8_lossy;
using crypt::CryptContext;
using crypt::decrypt_file_name;
using provider::get_base_fs_api;
using provider::get_cloud_api;

namespace {


// Indexed by the numeric value of FileType, so the order must follow the enum: 4 gives
// "RegularFile".
constexpr std::array<const char*, 7> kFileTypeNames = {
    "NamedPipe", "CharDevice", "BlockDevice", "Directory", "RegularFile", "Symlink", "Socket",
};

// Indexed by HashKind and also written as the keys of stored hash text. Changing a spelling would
// make hashes_from_json reject rows that carry the old one.
constexpr std::array<const char*, 3> kHashKindNames = {"Md5", "Sha1", "PikPakSha1"};

// The replace handler turns invalid UTF-8 into U+FFFD; with the default handler, dump would throw
// on such text. The result includes the surrounding quotes and stays on one line.
std::string dump_json_string(std::string_view text) {
    return nlohmann::json(std::string(text))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Step 8 of loading a stored row: an object named "*.tvcrypto" is shown
// decrypted when its folder is unlocked or its password is remembered.
EntryPtr decrypt_if_possible(EntryPtr entry, const Entry& parent) {
    const std::string name = entry->get_name();
    if (name_extension(name) != std::optional<std::string_view>("tvcrypto")) return entry;
    // The path is joined from the parent because the new entry has no parent set yet and could not
    // give its own.
    const std::string path = join_virtual_path(parent.get_path(), name);
    if (const auto context = parent.get_crypt_context()) {
        // A failure with the folder's password is not final: control goes on to the password
        // remembered for this path.
        if (auto view = decrypt_file_name(entry, context->password)) return *view;
    }
    const auto password = get_effective_property_text(file_properties(), path);
    if (!password) {
        TV_WARN(kLogTarget, "password not found for {} in entry::new_from_entry_data", path);
        return entry;
    }
    auto view = decrypt_file_name(entry, *password);
    // A wrong password costs just the readable name. The row still loads, under its encrypted
    // name.
    if (!view) {
        TV_WARN(kLogTarget, "failed to decrypt {} in entry::new_from_entry_data", path);
        return entry;
    }
    return *view;
}

}  // namespace

// There is no range check, so the argument must be one of the enumerators. Integers read from a
// row go through file_type_from_stored first.
const char* file_type_name(FileType type) {
    return kFileTypeNames[static_cast<std::size_t>(type)];
}

// The bound must grow with the enum. For example 3 gives Directory, while 7 and -1 both give
// RegularFile.
FileType file_type_from_stored(std::int64_t value) {
    if (value >= 0 && value < 7) return static_cast<FileType>(value);
    return FileType::RegularFile;
}

const char* hash_kind_name(HashKind kind) { return kHashKindNames[static_cast<std::size_t>(kind)]; }

// The match is exact, including case: "Sha1" is found at index 1, "sha1" gives nothing.
std::optional<HashKind> hash_kind_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kHashKindNames.size(); ++i) {
        if (name == kHashKindNames[i]) return static_cast<HashKind>(i);
    }
    return std::nullopt;
}

// The map is ordered by kind, so equal hashes give equal text, such as {"Md5":"ab","Sha1":"cd"}. A
// length above 1 means that a pair already follows the brace and a comma is due. The kind names
// are fixed and need no escaping; the values do.
std::string hashes_to_json(const EntryHashes& hashes) {
    std::string out = "{";
    for (const auto& [kind, text] : hashes) {
        if (out.size() > 1) out += ',';
        out += '"';
        out += hash_kind_name(kind);
        out += "\":";
        out += dump_json_string(text);
    }
    out += '}';
    return out;
}

EntryHashes hashes_from_json(std::string_view text) {
    // What hashes_to_json writes for none: most rows.
    if (text == "{}") return {};
    // A flat object is all it may be; a damaged cache row nested deep would
    // only cost stack in the value's destruction.
    if (json_nesting_beyond(text, 1)) return {};
    // With exceptions switched off, malformed text yields a discarded value, which is not an
    // object and so ends at the next check.
    const auto value = nlohmann::json::parse(text, nullptr, false);
    if (!value.is_object()) return {};
    EntryHashes hashes;
    for (const auto& [key, item] : value.items()) {
        const auto kind = hash_kind_from_name(key);
        // One unknown key or non-text value discards the whole set: {"Md5":"ab","Other":"x"} gives
        // no hashes, not Md5 alone.
        if (!kind || !item.is_string()) return {};
        hashes[*kind] = item.get<std::string>();
    }
    return hashes;
}

EntryAttr EntryAttr::make(std::optional<std::string> id, std::string name, FileType filetype,
                          std::optional<FileTime> create_time,
                          std::optional<FileTime> access_time,
                          std::optional<FileTime> write_time) {
    EntryAttr attr;
    // Only a missing id is replaced. An id that is given but empty is kept as it is.
    attr.id = id ? std::move(*id) : new_uuid_text();
    attr.name = std::move(name);
    attr.filetype = filetype;
    // The clock is read separately for each missing time, so the three may differ by some ticks.
    attr.create_time = create_time ? *create_time : filetime_now();
    attr.access_time = access_time ? *access_time : filetime_now();
    attr.write_time = write_time ? *write_time : filetime_now();
    return attr;
}

std::string debug_text(const EntryAttr& attr) {
    return fmt::format(
        "EntryAttr {{ id: {}, name: {}, filetype: {}, size: {}, create_time: {}, access_time: {}, "
        "write_time: {} }}",
        debug_quoted(attr.id), debug_quoted(attr.name), file_type_name(attr.filetype), attr.size,
        attr.create_time, attr.access_time, attr.write_time);
}

// The guard comes before the subtraction, so an earlier time cannot produce a negative or wrapped
// result. The division drops the fraction: 25,000,000 ticks after the epoch is 2.5 s and is stored
// as 2. A time that goes through a row and back therefore loses its part below a second.
std::int64_t stored_seconds_from_filetime(FileTime time) {
    if (time < kUnixEpochFileTime) return 0;
    return static_cast<std::int64_t>((time - kUnixEpochFileTime) / kFileTimeTicksPerSecond);
}

FileTime filetime_from_stored_seconds(std::int64_t seconds) {
    return filetime_from_unix_seconds(seconds);
}

// ---- construction -------------------------------------------------------------

Entry::Entry(const AccountNames& names, std::shared_ptr<State> state, std::uint8_t is_root,
             std::uint8_t qualify_id)
    : names_(&names),
      state_(std::move(state)),
      is_root_(is_root),
      qualify_id_(qualify_id) {}

Entry Entry::new_empty() {
    const auto root = get_base_fs_api();
    Entry entry(intern_account_names(root->api_name(), root->api_user()), std::make_shared<State>(),
                0, 0);
    entry.set_attrib(EntryAttr::make(std::nullopt, "", FileType::Directory));
    return entry;
}

Entry Entry::make(EntryAttr attrib, const provider::CloudProvider& storage) {
    // Built directly rather than from new_empty(): its attributes would be
    // replaced at once, and their new UUID costs a getrandom call per entry
    // (a million of them when a large cached tree is loaded).
    // A new entry is in no listing yet: naming it renames nothing.
    Entry entry(intern_account_names(storage.api_name(), storage.api_user()),
                std::make_shared<State>(), 0, 0);
    entry.state_->attrib.set(std::move(attrib));
    return entry;
}

Entry Entry::new_with_qualified_id(EntryAttr attrib, const provider::CloudProvider& storage) {
    Entry entry = make(std::move(attrib), storage);
    // The mark is held by the handle, so it has to be set before copies are made; a copy taken
    // earlier would go on giving the plain id.
    entry.qualify_id_ = 1;
    return entry;
}

Entry Entry::new_root() {
    Entry entry = new_empty();
    // Going from "" to "/" is a change of name for set_attrib, so making a root also notes a
    // rename.
    entry.set_attrib(EntryAttr::make(std::nullopt, "/", FileType::Directory));
    entry.is_root_ = 1;
    return entry;
}

// Copies the row and starts with an empty account, so the storage is looked up on each call.
// Loading a whole listing is cheaper through the overload that carries the account along.
Result<EntryPtr> Entry::new_from_entry_data(const EntryData& row, const Entry& parent) {
    RowAccount account;
    return new_from_entry_data(EntryData(row), parent, account);
}

Result<EntryPtr> Entry::new_from_entry_data(EntryData&& row, const Entry& parent, RowAccount& last) {
    // A null names pointer marks an empty account. Otherwise the look-up is skipped while rows of
    // the same account follow one another; rows that alternate between two accounts look the
    // storage up each time.
    if (last.names == nullptr || last.api_name != row.api_name || last.api_user != row.api_user) {
        auto storage = get_cloud_api(row.api_name, row.api_user);
        if (!storage) {
            // Emptying the account on failure makes the next row look its storage up again, and
            // lets go of the storage kept so far.
            last = RowAccount{};
            return fail(ErrorKind::NotFound, "api not found for " + row.api_name + "/" + row.api_user);
        }
        last.names = &intern_account_names(storage->api_name(), storage->api_user());
        last.storage = std::move(storage);
        // The key kept is the row's own spelling, since that is what the next row is compared
        // with; the interned names above come from the storage.
        last.api_name = row.api_name;
        last.api_user = row.api_user;
    }
    std::string id = std::move(row.id);
    // Removes the qualified prefix up to the first closing brace: "{disk-ann}42" becomes "42".
    // Without a closing brace just the opening one goes, so "{42" also becomes "42". The entry
    // built below is not marked qualified, whichever form the row had.
    if (!id.empty() && id.front() == '{') {
        const std::size_t close = id.find('}');
        id.erase(0, close == std::string::npos ? 1 : close + 1);
    }
    EntryAttr attr;
    attr.id = std::move(id);
    attr.name = std::move(row.name);
    attr.filetype = file_type_from_stored(row.file_type);
    attr.size = row.size;
    attr.create_time = filetime_from_stored_seconds(row.create_time);
    attr.access_time = filetime_from_stored_seconds(row.access_time);
    attr.write_time = filetime_from_stored_seconds(row.write_time);

    // The cell is filled directly instead of through set_attrib and set_id, so loading a row
    // neither notes a rename nor writes the id back to the database it came from.
    Entry entry(*last.names, std::make_shared<State>(), 0, 0);
    entry.state_->attrib.set(std::move(attr));
    // Absent texts are not written at all. holds_only_listed_fields turns down an entry as soon as
    // it has the block of rare fields, so filling it needlessly would spoil the comparison with a
    // fresh listing.
    if (row.thumbnail_url) entry.state_->write_extra(&EntryExtra::thumbnail_url, row.thumbnail_url);
    if (row.preview_url) entry.state_->write_extra(&EntryExtra::preview_url, row.preview_url);
    if (row.custom_data) entry.state_->write_extra(&EntryExtra::custom_data, row.custom_data);
    entry.set_original_name(std::move(row.original_name));
    if (row.file_hash) {
        for (auto& [kind, text] : hashes_from_json(*row.file_hash)) {
            entry.set_hash(kind, std::move(text));
        }
    }
    // The pointer returned may be the decrypted view instead of the entry filled above.
    return decrypt_if_possible(std::make_shared<Entry>(std::move(entry)), parent);
}

EntryData Entry::to_entry_data() const {
    const auto context = get_crypt_context();
    // For a decrypted view the row is taken wholly from the encrypted entry, so that the readable
    // name does not reach the row. Mixing fields of both would describe neither object.
    const Entry source = context ? context->base_entry : *this;
    // One snapshot keeps name, size, type and times consistent with each other. The id, texts and
    // hashes are read under later locks and may already be newer.
    const EntryAttr attr = source.get_attr();
    EntryData row;
    row.id = source.get_qualified_id();
    row.name = attr.name;
    row.api_name = source.api_name();
    row.api_user = source.api_user();
    row.original_name = source.get_original_name();
    row.thumbnail_url = source.get_thumbnail_url();
    row.preview_url = source.get_preview_url();
    // The text is set even when there are no hashes; it is then "{}", which hashes_from_json
    // recognises without parsing.
    row.file_hash = hashes_to_json(source.get_hashes());
    row.custom_data = source.get_custom_data();
    row.parent_id = -1;
    row.size = attr.size;
    row.create_time = stored_seconds_from_filetime(attr.create_time);
    row.access_time = stored_seconds_from_filetime(attr.access_time);
    row.write_time = stored_seconds_from_filetime(attr.write_time);
    row.file_type = static_cast<std::int64_t>(attr.filetype);
    return row;
}

// ---- storage --------------------------------------------------------------------

std::shared_ptr<provider::CloudProvider> Entry::get_api() const {
    // A storage that is no longer registered is replaced by the root storage, so the result need
    // not carry this entry's api_name. Callers that must tell the two apart have to compare the
    // names.
    if (auto storage = get_cloud_api(api_name(), api_user())) return storage;
    return get_base_fs_api();
}

// Goes one level down: the base entry is asked with get_api, so a crypt context of the base entry
// itself would not be followed.
std::shared_ptr<provider::CloudProvider> Entry::get_entry_api() const {
    if (const auto context = get_crypt_context()) return context->base_entry.get_api();
    return get_api();
}

// ---- attributes -------------------------------------------------------------------

EntryAttr Entry::get_attr() const { return state_->attrib.get(); }

// The names are compared before the swap, because afterwards the old and new values have changed
// places. The rename is noted outside the attribute lock. An id changed this way touches this cell
// alone; the database, the decrypted view and the download links follow through set_id.
void Entry::set_attrib(EntryAttr attrib) {
    const bool renamed = state_->attrib.with_write([&](EntryAttr& a) {
        const bool changed = a.name != attrib.name;
        std::swap(a, attrib);
        return changed;
    });
    // The old attributes are destroyed here, after the lock is released.
    if (renamed) note_entry_renamed();
}

std::string Entry::get_name() const {
    return state_->attrib.with_read([](const EntryAttr& a) { return a.name; });
}

int Entry::compare_name(std::string_view name) const {
    // The comparison runs inside the read lock because the view points into the stored name, which
    // a rename could replace once the lock is gone.
    return state_->attrib.with_read(
        [&](const EntryAttr& a) { return std::string_view(a.name).compare(name); });
}

// The conversion is done before the lock is taken, and the converted text is what gets compared.
// Bytes that convert to the present name therefore count as no rename.
void Entry::set_name(std::string_view bytes) {
    std::string name = utf8_lossy(bytes);
    const bool renamed = state_->attrib.with_write([&](EntryAttr& a) {
        const bool changed = a.name != name;
        std::swap(a.name, name);
        return changed;
    });
    if (renamed) note_entry_renamed();
}

std::string Entry::get_original_name() const {
    return state_->read_extra(&EntryExtra::original_name);
}

void Entry::set_original_name(std::string name) {
    // An empty name resets the cell instead of storing a value, so loading a row without an
    // original name writes nothing.
    if (name.empty()) {
        state_->reset_extra(&EntryExtra::original_name);
    } else {
        state_->write_extra(&EntryExtra::original_name, std::move(name));
    }
}

bool Entry::is_dir() const {
    return state_->attrib.with_read(
        [](const EntryAttr& a) { return a.filetype == FileType::Directory; });
}

bool Entry::is_file() const {
    return state_->attrib.with_read(
        [](const EntryAttr& a) { return a.filetype == FileType::RegularFile; });
}

std::uint64_t Entry::get_size() const {
    // The link comes before every other source. The call recurses through a chain of links, so a
    // chain must not lead back to this entry.
    if (const auto linked = get_linked_entry()) return linked->get_size();
    // A sealed copy destination in a local folder's encrypted folder is on
    // the disk, empty, before its content is written from the source its
    // view links to: its size is the sealed form's, set when it was made.
    if (const auto view = get_decrypted_view(); view && view->get_linked_entry()) {
        return state_->attrib.with_read([](const EntryAttr& a) { return a.size; });
    }
    // A local folder's file unlinked while open has no path to measure: its
    // handles keep the attribute, which their writes and cuts move.
    if (const auto storage = get_api(); storage->is_local() && !get_shared_flag(FlagCell::Unlinked)) {
        // The id comes from saved records and listings: resolve it beneath
        // the account's folder like every other local-folder access, so an id
        // with ".." or a link out of the folder reads as unreadable (0).
        auto path = local_disk::LocalPath::from_id(storage->root_id(), get_id());
        if (!path) return 0;
        // The disk is asked on each call, with no entry lock held, and the size attribute is not
        // updated with the answer. A failure gives 0, which the caller cannot tell from an empty
        // file.
        auto metadata = local_disk::stat_local_target(*path);
        return metadata ? metadata->size : 0;
    }
    return state_->attrib.with_read([](const EntryAttr& a) { return a.size; });
}

// Changes the attribute alone. While get_size takes its answer from a linked entry or from the
// disk, the new value does not show there.
void Entry::set_size(std::uint64_t size) {
    state_->attrib.with_write([size](EntryAttr& a) { a.size = size; });
}

void Entry::set_times(std::optional<FileTime> access_time, std::optional<FileTime> write_time) {
    state_->attrib.with_write([access_time, write_time](EntryAttr& a) {
        if (access_time) a.access_time = *access_time;
        if (write_time) a.write_time = *write_time;
    });
}

void Entry::set_disk_mode(std::uint32_t mode) {
    // The mask drops the file-type bits of a full mode, and the marker keeps the result from being
    // 0: 0100644 becomes 0x10000 | 0644, and mode 000 becomes 0x10000.
    state_->attrib.with_write([mode](EntryAttr& a) { a.disk_mode = kDiskModeKept | (mode & 07777); });
}

// ---- optional texts and flags ----------------------------------------------------

namespace {

using TextField = Cell<std::optional<std::string>> EntryExtra::*;

// Maps the public cell name to its member, so that one setter and one clearer serve all of them.
// There is no default label, which lets a compiler warn about an enumerator without a case; at run
// time such a one would land on the preview URL.
TextField text_field(TextCell cell) {
    switch (cell) {
        case TextCell::UploadInfo:
            return &EntryExtra::upload_info_string;
        case TextCell::ShadowId:
            return &EntryExtra::shadow_id;
        case TextCell::StoredName:
            return &EntryExtra::stored_name;
        case TextCell::CustomData:
            return &EntryExtra::custom_data;
        case TextCell::ThumbnailUrl:
            return &EntryExtra::thumbnail_url;
        case TextCell::PreviewUrl:
            break;
    }
    return &EntryExtra::preview_url;
}

// Works like text_field. An enumerator added without its own case would read and write the
// corrupted flag.
bool EntryFlags::*flag_field(FlagCell cell) {
    switch (cell) {
        case FlagCell::Modified:
            return &EntryFlags::modified;
        case FlagCell::DownloadUrlRefreshing:
            return &EntryFlags::download_url_refreshing;
        case FlagCell::WriteFailed:
            return &EntryFlags::write_failed;
        case FlagCell::Unlinked:
            return &EntryFlags::unlinked;
        case FlagCell::Deleted:
            return &EntryFlags::deleted;
        case FlagCell::Corrupted:
            break;
    }
    return &EntryFlags::corrupted;
}

}  // namespace

std::optional<std::string> Entry::get_custom_data() const {
    return state_->read_extra(&EntryExtra::custom_data);
}
std::optional<std::string> Entry::get_thumbnail_url() const {
    return state_->read_extra(&EntryExtra::thumbnail_url);
}
std::optional<std::string> Entry::get_preview_url() const {
    return state_->read_extra(&EntryExtra::preview_url);
}
std::optional<std::string> Entry::get_upload_info_string() const {
    return state_->read_extra(&EntryExtra::upload_info_string);
}

void Entry::set_optional_text(TextCell cell, std::string_view bytes) {
    // Empty bytes are stored as a present but empty text, which differs from the cleared cell that
    // reads as nullopt.
    state_->write_extra(text_field(cell), std::optional<std::string>(bytes));
}

void Entry::clear_optional_text(TextCell cell) { state_->reset_extra(text_field(cell)); }

bool Entry::get_shared_flag(FlagCell cell) const {
    const auto field = flag_field(cell);
    return state_->flags.with_read([field](const EntryFlags& f) { return f.*field; });
}

void Entry::set_shared_flag(FlagCell cell, bool value) {
    const auto field = flag_field(cell);
    state_->flags.with_write([field, value](EntryFlags& f) { f.*field = value; });
}

bool Entry::raise_shared_flag(FlagCell cell) {
    const auto field = flag_field(cell);
    // The old value is read and replaced in one step, so of several callers racing for a clear
    // flag exactly one gets true. That makes it usable as a claim, for instance on
    // DownloadUrlRefreshing.
    return state_->flags.with_write(
        [field](EntryFlags& f) { return !std::exchange(f.*field, true); });
}

void Entry::note_read_failure() {
    state_->flags.with_write([](EntryFlags& f) {
        // The count stops at 255. Wrapping round to 0 would make an entry that keeps failing look
        // as if it had never failed.
        if (f.read_failures < UINT8_MAX) ++f.read_failures;
    });
}

std::uint8_t Entry::get_read_failures() const {
    return state_->flags.with_read([](const EntryFlags& f) { return f.read_failures; });
}

void Entry::clear_read_failures() {
    state_->flags.with_write([](EntryFlags& f) { f.read_failures = 0; });
}

// ---- hashes ---------------------------------------------------------------------------

void Entry::set_hash(HashKind kind, std::string text) {
    state_->hashes.with_write([&](CompactHashes& h) { h.set(kind, std::move(text)); });
}

std::optional<std::string> Entry::get_hash(HashKind kind) const {
    return state_->hashes.with_read([kind](const CompactHashes& h) { return h.get(kind); });
}

EntryHashes Entry::get_hashes() const {
    return state_->hashes.with_read([](const CompactHashes& h) { return h.all(); });
}

void Entry::clear_hashes() { state_->hashes.set(CompactHashes{}); }

// ---- attached files and views ---------------------------------------------------------

std::shared_ptr<LocalTmpFile> Entry::get_local_entry() const {
    return state_->read_extra(&EntryExtra::local_entry);
}

void Entry::set_local_entry(std::shared_ptr<LocalTmpFile> file) {
    // A null file is treated as a request to detach, so callers need not distinguish the two
    // cases.
    if (!file) {
        clear_local_entry();
        return;
    }
    state_->write_extra(&EntryExtra::local_entry, std::move(file));
}

void Entry::clear_local_entry() { state_->reset_extra(&EntryExtra::local_entry); }

std::optional<Entry> Entry::get_linked_entry() const {
    return state_->read_extra(&EntryExtra::linked_entry);
}

void Entry::set_linked_entry(const Entry& linked) {
    state_->write_extra(&EntryExtra::linked_entry, std::optional<Entry>(linked));
}

void Entry::clear_linked_entry() { state_->reset_extra(&EntryExtra::linked_entry); }

void Entry::refresh_size_from_local_file() {
    // The local file's size is worked out before set_size takes this entry's lock, so the locks of
    // the two entries are not held together.
    if (const auto local = get_local_entry()) set_size(local->entry()->get_size());
}

std::optional<std::uint64_t> Entry::get_download_size_cell() const {
    return state_->read_extra(&EntryExtra::download_size);
}

std::uint64_t Entry::get_download_size() const {
    // A pinned length of 0 counts as set. If a 100-byte cloud file is pinned at 100 and the
    // entry's size then becomes 40, ranged reads still reach up to 100.
    if (const auto pinned = get_download_size_cell()) return *pinned;
    return get_size();
}

void Entry::set_download_size(std::uint64_t size) {
    state_->write_extra(&EntryExtra::download_size, std::optional<std::uint64_t>(size));
}

void Entry::clear_download_size() { state_->reset_extra(&EntryExtra::download_size); }

std::shared_ptr<const std::vector<std::uint8_t>> Entry::get_inline_content() const {
    return state_->read_extra(&EntryExtra::inline_content);
}

// The bytes are copied, so the span has to stay valid just for the call. New content replaces the
// whole shared vector, and a reader that still holds the former one goes on reading it unchanged.
void Entry::set_inline_content(std::span<const std::uint8_t> bytes) {
    state_->write_extra(
        &EntryExtra::inline_content,
        std::shared_ptr<const std::vector<std::uint8_t>>(
            std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end())));
}

std::shared_ptr<CryptContext> Entry::get_crypt_context() const {
    return state_->read_extra(&EntryExtra::crypt_context);
}

void Entry::set_crypt_context(std::shared_ptr<CryptContext> context) {
    if (!context) {
        state_->reset_extra(&EntryExtra::crypt_context);
        return;
    }
    state_->write_extra(&EntryExtra::crypt_context, std::move(context));
}

std::optional<Entry> Entry::get_decrypted_view() const {
    // The result is empty both when no view was set and when the last handle to it is gone. The
    // handle returned keeps the view alive for as long as the caller holds it.
    return state_->read_extra(&EntryExtra::decrypted_view).lock();
}

void Entry::set_decrypted_view(const Entry& view) {
    // The copy is there to get a handle that is not const; it shares the state, so the caller's
    // view receives the id too. Since set_id may run SQLite statements, this call has the same
    // restriction on runtime workers. The id is set before the view is remembered, so whoever
    // finds it through this entry sees matching ids.
    Entry target = view;
    target.set_id(get_id());
    state_->write_extra(&EntryExtra::decrypted_view, WeakEntry(view));
}

void Entry::clear_decrypted_view() { state_->reset_extra(&EntryExtra::decrypted_view); }

// The lock belongs to the shared state, so copies of the entry contend for the same one. A caller
// must keep some handle alive while it uses the reference.
AsyncMutex& Entry::download_url_lock() const { return state_->locks.get().download_url_lock; }

AsyncMutex& Entry::operation_lock() const { return state_->locks.get().operation_lock; }

AsyncMutex& Entry::local_entry_lock() const { return state_->locks.get().local_entry_lock; }

// ---- sharing and debug -----------------------------------------------------------------

long Entry::share_count() const { return state_.use_count(); }

namespace {

// The presence of the rare-field block is enough to say no; its cells are not examined. A flag
// added to EntryFlags has to be tested here as well, or entries that have it raised would pass for
// plainly listed ones.
bool holds_only_listed_fields(const Entry::State& state) {
    if (state.extra.find()) return false;
    return state.flags.with_read([](const EntryFlags& f) {
        return !f.modified && !f.download_url_refreshing && !f.corrupted && !f.write_failed && !f.unlinked && !f.deleted &&
               f.read_failures == 0;
    });
}

}  // namespace

bool Entry::is_same_listed_record(const Entry& other) const {
    // Comparing the pointers is enough for the account because interned names exist once per
    // account.
    if (names_ != other.names_ || is_root_ != other.is_root_ || qualify_id_ != other.qualify_id_) return false;
    // The same state is accepted before the flags are examined, so an entry with a raised flag
    // still equals itself.
    if (state_ == other.state_) return true;
    if (!holds_only_listed_fields(*state_) || !holds_only_listed_fields(*other.state_)) return false;
    // One copy, not both cells read at once: two entries' locks are never
    // held together.
    const EntryAttr theirs = other.get_attr();
    const bool same_attr = state_->attrib.with_read([&](const EntryAttr& ours) { return ours == theirs; });
    // The hashes are read after the attributes in separate lock sections, so the answer is no
    // guarantee against a change made meanwhile.
    return same_attr && get_hashes() == other.get_hashes();
}

bool Entry::is_listed_record_of(const EntryAttr& attrib, const provider::CloudProvider& storage) const {
    // The storage gives its names as text, not as an interned pointer, so they are compared by
    // content. A root or qualified entry is turned down because make builds neither.
    if (is_root_ != 0 || qualify_id_ != 0 || api_name() != storage.api_name() || api_user() != storage.api_user()) {
        return false;
    }
    if (!holds_only_listed_fields(*state_)) return false;
    if (!state_->hashes.with_read([](const CompactHashes& h) { return h.all().empty(); })) return false;
    // The comparison covers the whole struct, so one tick of difference in a time or another
    // disk_mode is enough for false.
    return state_->attrib.with_read([&](const EntryAttr& ours) { return ours == attrib; });
}

std::string Entry::debug_text() const {
    // Tests the parent cell without walking up the tree, so the text says whether there is a
    // parent but not which.
    const bool has_parent =
        state_->parent.with_read([](const std::optional<Entry>& p) { return p.has_value(); });
    const bool has_local = static_cast<bool>(get_local_entry());
    // The free debug_text below is written with its full namespace because this member's name
    // hides it.
    return fmt::format("Entry {{ attrib: {}, api: {}, has_parent: {}, has_local_entry: {} }}",
                       cloudapi::vfs::entry::debug_text(get_attr()), debug_quoted(api_name()), has_parent,
                       has_local);
}

// The names and both marks are copied next to the weak pointer, since they are not part of the
// state and lock needs them to rebuild an equal handle.
WeakEntry::WeakEntry(const Entry& entry)
    : names_(entry.names_),
      state_(entry.state_),
      is_root_(entry.is_root_),
      qualify_id_(entry.qualify_id_) {}

std::optional<Entry> WeakEntry::lock() const {
    auto state = state_.lock();
    // This return also covers a default-constructed WeakEntry, whose names pointer is null and
    // must not be dereferenced below.
    if (!state) return std::nullopt;
    return Entry(*names_, std::move(state), is_root_, qualify_id_);
}

// The storage is the one get_api finds, so for a folder whose own storage is no longer registered
// the root storage is notified.
VoidResult notify_provider_of_entry(const Entry& folder, EntryPtr child) {
    return folder.get_api()->on_entry_created(std::move(child));
}

}  // namespace cloudapi::vfs::entry
