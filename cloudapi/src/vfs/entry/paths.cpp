// Paths, ids and upload names of entries.
#include <utility>

#include "vfs/provider/api.hpp"
#include "vfs/crypt/crypt_context.hpp"
#include "cache/dir_cache/dir_cache.hpp"
#include "vfs/entry/entry.hpp"
#include "vfs/entry/names.hpp"
#include "vfs/entry/state.hpp"
#include "vfs/fs_listing.hpp"
#include "vfs/virtual_file_system.hpp"
#include "kit/logging/logging.hpp"
#include "vfs/path_index.hpp"
#include "vfs/entry/log_target.hpp"

namespace cloudapi::vfs::entry {

using cache::dir_cache::DbConnection;
using cache::dir_cache::DbRow;
using cache::dir_cache::dir_cache;
using kit::Result;
using kit::Task;
using kit::VPath;
using kit::VoidResult;
using kit::sqlite_error;

namespace {


bool is_slash(char c) { return c == '/'; }

// The folder part of a "/"-separated virtual path: "/" for a child of the
// root, "" for a single name.
std::string parent_folder_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    if (slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

// Note the order of the arguments: the new id comes first. A failed UPDATE or COMMIT is rolled
// back, so that the connection is not left inside a transaction, and the first error is what the
// caller gets.
VoidResult update_id_in_db(DbConnection& db, const std::string& new_id,
                           const std::string& old_id) {
    if (auto begun = db.execute("BEGIN"); !begun) return begun;
    auto updated = db.execute("UPDATE files SET id = ? WHERE id = ?", {new_id, old_id});
    if (updated) updated = db.execute("COMMIT");
    if (!updated) (void)db.execute("ROLLBACK");
    return updated;
}

// Finds the path in two steps: the file's row gives its name and the number of its folder, and the
// folder's row gives the path to join the name to. The caller holds a transaction around both, so
// they see one state of the database.
Result<std::optional<std::string>> read_path_from_db(DbConnection& db, const std::string& key) {
    auto file = db.query("SELECT parent_id, name FROM files WHERE id = ?", {key}, true);
    if (!file) return std::unexpected(file.error());
    const DbRow& row = file->front();
    const auto* parent_id = std::get_if<std::int64_t>(&row.at(0));
    const auto* name = std::get_if<std::string>(&row.at(1));
    if (!parent_id || !name) {
        return std::unexpected(sqlite_error(20, "Invalid column type"));
    }
    auto folder = db.query("SELECT path FROM cached_item WHERE id = ?", {*parent_id}, true);
    if (!folder) return std::unexpected(folder.error());
    const auto* path = std::get_if<std::string>(&folder->front().at(0));
    if (!path) return std::unexpected(sqlite_error(20, "Invalid column type"));
    return join_virtual_path(*path, *name);
}

}  // namespace

std::string Entry::get_id() const {
    return state_->attrib.with_read([](const EntryAttr& a) { return a.id; });
}

// Changes the id in memory first, then in the directory cache's database, then in the decrypted
// view. A database failure is only logged: the entry keeps the new id.
void Entry::set_id(std::string id) {
    std::string old_id = id;
    // `old_id` starts as a copy of the new id, so the swap stores the new one and brings out the
    // previous one in a single write.
    state_->attrib.with_write([&](EntryAttr& a) { std::swap(a.id, old_id); });
    // Links fetched for the old id name its object: where ids are paths, a
    // renamed file's old link reads whatever file takes its old name.
    if (old_id != id) clear_download_urls();
    if (auto db = dir_cache().get_db_connection()) {
        if (auto updated = update_id_in_db(**db, id, old_id); !updated) {
            TV_WARN(kLogTarget, "set_id: {}", updated.error().display());
        }
    }
    if (auto view = get_decrypted_view()) view->set_id(std::move(id));
}

// Entries that ask for it get the storage's name and user in front: id "7" of user "u" on "x"
// becomes "{x-u}7". get_entry_path_from_db builds its key in the same form, so the two must change
// together.
std::string Entry::get_qualified_id() const {
    if (!qualify_id()) return get_id();
    const auto storage = get_api();
    return "{" + storage->api_name() + "-" + storage->api_user() + "}" + get_id();
}

std::optional<Entry> Entry::get_parent() const { return state_->parent.get(); }

// A decrypted view passes the new parent on to the entry it is based on, so that the two do not
// end up in different folders.
void Entry::set_parent(const Entry& parent) {
    if (const auto context = get_crypt_context()) {
        Entry base = context->base_entry;
        base.set_parent(parent);
    }
    state_->parent.set(parent);
}

std::string Entry::get_path() const {
    // An entry that has a decrypted view answers with the view's path, built from the view's own
    // name and parents.
    if (const auto view = get_decrypted_view()) return view->get_path();
    std::optional<Entry> p = get_parent();
    if (!p) return "/";
    std::string path = get_name();
    // Builds the path from the end by walking up the parents. For "c" in "b" below the root: "c",
    // then "b/c", then "/b/c".
    while (p) {
        const std::string name = p->get_name();
        // The root's name is itself the slash, so adding another would give "//b/c".
        path = name == "/" ? "/" + path : name + "/" + path;
        p = p->get_parent();
    }
    return path;
}

bool Entry::has_path(std::string_view path) const { return get_path() == path; }

Task<Result<std::vector<EntryPtr>>> Entry::fetch_children_by_path(bool force_refresh,
                                                                  bool check_expiry,
                                                                  bool event_flag) const {
    std::string path = get_path();
    co_return co_await get_subfiles(*get_file_system(), std::nullopt, std::move(path), force_refresh,
                                    check_expiry, event_flag);
}

std::optional<std::string> Entry::get_stored_name_cell() const {
    return state_->read_extra(&EntryExtra::stored_name);
}

// The part of the stored name after its last slash: "/docs/x1.txt" gives "x1.txt". With no stored
// name, or one that is empty or ends in a slash, the entry's own name is used.
std::string Entry::get_stored_name() const {
    if (const auto stored = get_stored_name_cell()) {
        const std::string_view text = *stored;
        std::size_t start = text.size();
        while (start > 0 && !is_slash(text[start - 1])) --start;
        if (start < text.size()) return std::string(text.substr(start));
    }
    return get_name();
}

// Picks a name once: a fresh UUID with the extension of the entry's name, in the entry's folder,
// so "/docs/a.txt" gives "/docs/<uuid>.txt". The test and the assignment share one with_write, and
// a name already stored is kept, so repeated calls do not change it.
void Entry::ensure_upload_name() {
    state_->extra.get().stored_name.with_write([this](std::optional<std::string>& stored) {
        if (stored) return;
        const std::string name = get_name();
        std::string file_name = new_uuid_text();
        if (const auto extension = name_extension(name)) {
            file_name += '.';
            file_name += *extension;
        }
        stored = join_virtual_path(parent_folder_of(get_path()), file_name);
    });
}

std::optional<std::string> Entry::get_shadow_id() const {
    return state_->read_extra(&EntryExtra::shadow_id);
}

// The first failure is the one kept; later ones are dropped until clear_write_failure empties the
// cell.
void Entry::keep_write_failure(const kit::CoreError& failure) {
    state_->extra.get().write_failure.with_write([&](std::optional<kit::CoreError>& kept) {
        if (!kept) kept = failure;
    });
}

std::optional<kit::CoreError> Entry::get_write_failure() const {
    return state_->read_extra(&EntryExtra::write_failure);
}

void Entry::clear_write_failure() {
    if (EntryExtra* extra = state_->extra.find()) extra->write_failure.set(std::nullopt);
}

// Records the id the entry has at the first call. A later set_id does not alter it, and further
// calls leave it alone until take_shadow_id empties it.
void Entry::ensure_shadow_id() {
    state_->extra.get().shadow_id.with_write([this](std::optional<std::string>& shadow) {
        if (!shadow) shadow = get_id();
    });
}

// Reads and empties the cell in one write, so a second taker gets nothing. With no extra state
// there is nothing to take.
std::optional<std::string> Entry::take_shadow_id() {
    EntryExtra* extra = state_->extra.find();
    if (!extra) return std::nullopt;
    return extra->shadow_id.with_write(
        [](std::optional<std::string>& shadow) { return std::exchange(shadow, std::nullopt); });
}

std::optional<std::string> Entry::get_uploaded_id() const {
    return state_->read_extra(&EntryExtra::uploaded_id);
}

// Unlike ensure_shadow_id, this overwrites an id set before.
void Entry::set_uploaded_id(std::string id) { state_->extra.get().uploaded_id.set(std::move(id)); }

std::optional<std::string> Entry::take_uploaded_id() {
    EntryExtra* extra = state_->extra.find();
    if (!extra) return std::nullopt;
    return extra->uploaded_id.with_write(
        [](std::optional<std::string>& uploaded) { return std::exchange(uploaded, std::nullopt); });
}

void index_entry_path(PathIndex& index, std::string_view path, EntryPtr entry) {
    index.insert(VPath(path), std::move(entry));
}

// Looks the path up in the directory cache's database. An error means that the database failed or
// held an unexpected column type.
Result<std::optional<std::string>> get_entry_path_from_db(std::string_view api_name,
                                                          std::string_view api_user,
                                                          bool qualified, std::string_view id) {
    std::string key = qualified ? "{" + std::string(api_name) + "-" + std::string(api_user) + "}" +
                                      std::string(id)
                                : std::string(id);
    auto db = dir_cache().get_db_connection();
    // Without a database connection the path is merely unknown, which is not an error.
    if (!db) return std::nullopt;
    DbConnection& conn = **db;
    // One transaction spans both lookups, so a rename between them cannot pair an old name with a
    // new folder path.
    if (auto begun = conn.execute("BEGIN"); !begun) return std::unexpected(begun.error());
    auto path = read_path_from_db(conn, key);
    if (!path) {
        (void)conn.execute("ROLLBACK");
        return path;
    }
    if (auto ended = conn.execute("COMMIT"); !ended) return std::unexpected(ended.error());
    return path;
}

}  // namespace cloudapi::vfs::entry
