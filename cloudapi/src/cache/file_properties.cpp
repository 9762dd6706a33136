/*
 * Keeps a tree of per-path records in memory, answers look-ups from it and copies changes to a
 * key-value store in a compact byte form. Loading decodes each stored value, opens its sealed
 * password and places the record in the tree, so the tree holds passwords in the clear and the
 * store holds them sealed. A change runs the other way: the tree's record is altered under both
 * locks, a copy is sealed and encoded into the store, and the file is saved once the locks are
 * released. Look-ups take just the shared tree lock, so they do not wait for sealing or for the
 * file.
 */
#include "cache/file_properties.hpp"

#include <chrono>
#include <system_error>
#include <utility>

#include "crypt/saved_password.hpp"
#include "kit/data_dir.hpp"
#include "kit/logging/logging.hpp"
#include "settings/system_settings.hpp"
#include "kit/utf8.hpp"

namespace cloudapi::cache {

using kit::Task;
using kit::VPath;
using kit::VoidResult;
using kit::get_data_dir;
using kit::is_valid_utf8;
using settings::KvStore;
using settings::get_system_settings;

namespace {

constexpr const char* kTarget = "cloudapi::file_properties";

// Writes the low byte first and drops whatever does not fit: 300 in 2 bytes gives 2C 01. `bytes`
// must not exceed 8, since a shift by 64 bits is undefined.
void put_le(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    }
}

// The reverse of put_le. When too few bytes are left, neither `in` nor `v` is changed.
bool take_le(std::string_view& in, int bytes, std::uint64_t& v) {
    if (in.size() < static_cast<std::size_t>(bytes)) {
        return false;
    }
    v = 0;
    for (int i = 0; i < bytes; ++i) {
        // char may be signed: without the step through unsigned char, a byte such as 0x80 would be
        // sign-extended and set all the higher bits of `v`.
        v |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    }
    in.remove_prefix(static_cast<std::size_t>(bytes));
    return true;
}

// Reads a tag byte: 0 or 1, anything else fails.
bool take_tag(std::string_view& in, bool& present) {
    std::uint64_t tag = 0;
    if (!take_le(in, 1, tag) || tag > 1) {
        return false;
    }
    present = tag == 1;
    return true;
}

// The load turns this text back into a path with VPath(key), and drop_kept_time removes by the
// same str(), so a different key form here would part records from their paths.
std::string key_of(const VPath& path) { return path.str(); }

// Compares a copy without its kept time to a default record, so a field added to FileProperty is
// taken into account by itself. A record with no kept time at all answers false, even when it is
// empty.
bool only_kept_time(const FileProperty& record) {
    FileProperty rest = record;
    rest.kept_time.reset();
    return record.kept_time && rest == FileProperty{};
}

// The plain name after the record's three fields, if the bytes hold one;
// `bytes` is left after it (or after its absent tag).
std::optional<std::string> decode_plain_name(std::string_view& bytes) {
    bool present = false;
    std::uint64_t size = 0;
    if (!take_tag(bytes, present) || !present || !take_le(bytes, 8, size) || bytes.size() < size) {
        return std::nullopt;
    }
    std::string name(bytes.substr(0, size));
    bytes.remove_prefix(size);
    // The name is checked after its bytes are consumed, so an empty or malformed name is dropped
    // while the kept time behind it can still be read.
    if (name.empty() || !is_valid_utf8(name)) return std::nullopt;
    return name;
}

// The kept time after the plain name, if the bytes hold one.
std::optional<KeptTime> decode_kept_time(std::string_view bytes) {
    bool present = false;
    KeptTime kept;
    std::uint64_t storage_time = 0;
    // take_le fills a std::uint64_t by reference, so write_time and storage_size can be read in
    // place; the signed storage_time goes through a local and is cast back, which restores
    // negative times (eight FF bytes become -1).
    if (!take_tag(bytes, present) || !present || !take_le(bytes, 8, kept.write_time) ||
        !take_le(bytes, 8, storage_time) || !take_le(bytes, 8, kept.storage_size)) {
        return std::nullopt;
    }
    kept.storage_time = static_cast<std::int64_t>(storage_time);
    return kept;
}

}  // namespace

// A record with just a lifetime of 300 becomes 11 bytes: tag 1, 2C 01 and six zeros, then a 0 tag
// each for `reserved` and the password.
std::string encode_file_property(const FileProperty& property) {
    std::string out;
    put_le(out, property.dir_cache_time_secs.has_value(), 1);
    if (property.dir_cache_time_secs) {
        put_le(out, *property.dir_cache_time_secs, 8);
    }
    put_le(out, property.reserved.has_value(), 1);
    if (property.reserved) {
        put_le(out, *property.reserved, 2);
    }
    put_le(out, property.password.has_value(), 1);
    if (property.password) {
        put_le(out, property.password->size(), 8);
        out += *property.password;
    }
    // With nothing but a kept time the value is 29 bytes: three 0 tags, this 0 for the missing
    // name, then tag 1 and 24 bytes. Without that 0 the decoder would take the kept time's tag for
    // the name's.
    if (property.plain_name) {
        put_le(out, 1, 1);
        put_le(out, property.plain_name->size(), 8);
        out += *property.plain_name;
    } else if (property.kept_time) {
        put_le(out, 0, 1);
    }
    if (property.kept_time) {
        put_le(out, 1, 1);
        put_le(out, property.kept_time->write_time, 8);
        put_le(out, static_cast<std::uint64_t>(property.kept_time->storage_time), 8);
        put_le(out, property.kept_time->storage_size, 8);
    }
    return out;
}

// Damage in the first three fields rejects the whole value; damage after them costs just the name
// or the kept time. An older value that ends after the password simply yields neither.
std::optional<FileProperty> decode_file_property(std::string_view bytes) {
    FileProperty property;
    bool present = false;
    std::uint64_t v = 0;
    if (!take_tag(bytes, present)) {
        return std::nullopt;
    }
    if (present) {
        if (!take_le(bytes, 8, v)) {
            return std::nullopt;
        }
        property.dir_cache_time_secs = v;
    }
    if (!take_tag(bytes, present)) {
        return std::nullopt;
    }
    if (present) {
        if (!take_le(bytes, 2, v)) {
            return std::nullopt;
        }
        property.reserved = static_cast<std::uint16_t>(v);
    }
    if (!take_tag(bytes, present)) {
        return std::nullopt;
    }
    if (present) {
        // The length comes from the file and is compared with what is left before anything is
        // copied, with no addition that could overflow.
        if (!take_le(bytes, 8, v) || bytes.size() < v) {
            return std::nullopt;
        }
        std::string password(bytes.substr(0, v));
        // What is checked here is the text as store_file_property sealed it, so the sealed form
        // must itself be valid UTF-8 or the load would skip the entire record.
        if (!is_valid_utf8(password)) {
            return std::nullopt;
        }
        property.password = std::move(password);
        bytes.remove_prefix(v);
    }
    // The name has to be decoded first, because that call moves `bytes` on to the kept time's tag.
    property.plain_name = decode_plain_name(bytes);
    property.kept_time = decode_kept_time(bytes);
    return property;
}

FileProperties::FileProperties(std::filesystem::path store_path)
    : store_(KvStore::load_or_create(std::move(store_path))) {
    // A file from before it held passwords may still be readable by others.
    std::error_code ec;
    // Replaces the mode, which takes away group and other access. Errors go to `ec` and are
    // ignored, so a failure here does not stop the store from opening.
    if (std::filesystem::exists(store_.path(), ec)) {
        std::filesystem::permissions(store_.path(), std::filesystem::perms::owner_read |
                                                        std::filesystem::perms::owner_write,
                                     ec);
    }
}

// The store lock spans both steps, so no change_and_store can slip a record in between emptying
// the tree and emptying the store. The tree lock is let go before the file work, so readers do not
// wait for the disk.
VoidResult FileProperties::clear_and_remove_file() {
    std::lock_guard store_lock(store_mutex_);
    {
        std::unique_lock tree_lock(tree_mutex_);
        root_.record.reset();
        root_.children.clear();
    }
    return store_.clear_and_remove_file();
}

void FileProperties::load_file_properties() {
    std::lock_guard store_lock(store_mutex_);
    std::unique_lock tree_lock(tree_mutex_);
    store_.for_each([&](const std::string& key, const std::string& value) {
        if (auto property = decode_file_property(value)) {
            if (property->password) {
                // A password that cannot be opened becomes absent, and the record still enters the
                // tree with its other fields.
                property->password = crypt::open_saved_password(*property->password);
                if (!property->password) TV_WARN(kTarget, "saved password of {} cannot be opened", key);
            }
            node_for(VPath(key)).record = std::move(*property);
        }
    });
}

// An empty path gives the root. Nodes are held by pointer, so growth of a children map does not
// move them, but clear_and_remove_file destroys them: the reference must not outlive the tree
// lock.
FileProperties::Node& FileProperties::node_for(const VPath& path) {
    Node* node = &root_;
    for (const auto& part : path.components()) {
        auto& child = node->children[part];
        if (!child) {
            child = std::make_unique<Node>();
        }
        node = child.get();
    }
    return *node;
}

// With records at /a and /a/b/c, a walk for /a/b/c/d finds that of /a/b/c and a walk for /a/b/x
// that of /a; without walk both give none. A record on the root itself is not reported either way.
std::optional<FileProperty> FileProperties::get_effective_file_property(const VPath& path,
                                                                        bool walk) const {
    std::shared_lock lock(tree_mutex_);
    const Node* node = &root_;
    const FileProperty* found = nullptr;
    for (const auto& part : path.components()) {
        auto it = node->children.find(part);
        if (it == node->children.end()) {
            if (!walk) {
                return std::nullopt;
            }
            break;
        }
        node = it->second.get();
        // A file's kept time alone says nothing of folders' settings.
        if (walk && node->record && !only_kept_time(*node->record)) {
            found = &*node->record;
        }
    }
    if (!walk) {
        return node == &root_ ? std::nullopt : node->record;
    }
    if (!found) {
        return std::nullopt;
    }
    // The copy is made while the shared lock is still held; `found` points into the tree and must
    // not be used after it.
    return *found;
}

std::uint64_t FileProperties::get_effective_dir_cache_time_secs(const VPath& path) const {
    return get_effective_dir_cache_time_secs(path, get_system_settings().dir_cache_ttl_secs);
}

std::uint64_t FileProperties::get_effective_dir_cache_time_secs(
    const VPath& path, std::uint64_t global_ttl_secs) const {
    // The measured time includes waiting for the tree lock, so a logged delay may come from a
    // writer holding it rather than from the walk.
    const auto start = std::chrono::steady_clock::now();
    const auto property = get_effective_file_property(path, true);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
    if (took > 100) {
        TV_ERROR(kTarget, "get_effective_dir_cache_time_secs took {} ms", took);
    }
    // The nearest record decides alone: if /a has 60 and /a/b has just a password, /a/b gets the
    // global lifetime, not 60.
    if (property && property->dir_cache_time_secs) {
        return *property->dir_cache_time_secs;
    }
    return global_ttl_secs;
}

void FileProperties::store_file_property(const VPath& path, const FileProperty& property) {
    const std::string key = key_of(path);
    store_.remove(key);
    // The password never reaches the file in the clear: it is sealed, or,
    // when that cannot be done, left out of the file (kept in memory).
    FileProperty stored = property;
    // Just the copy loses the password; the tree's record keeps it, so look-ups still return it.
    if (stored.password_in_memory_only) {
        stored.password.reset();
        stored.password_in_memory_only = false;
    }
    if (stored.password) {
        auto sealed = crypt::seal_saved_password(*stored.password);
        if (!sealed) TV_ERROR(kTarget, "sealing the password of {} failed: {}", key, sealed.error().display());
        // A failed seal costs the file the password alone; the other fields are still stored.
        stored.password = sealed ? std::optional<std::string>(std::move(*sealed)) : std::nullopt;
    }
    store_.set(key, encode_file_property(stored));
}

// Callers await this after their lock scopes have closed: a coroutine may resume on another
// thread, and a std::mutex must be unlocked by the thread that locked it. A failure is not passed
// on, and the change stays in memory.
Task<void> FileProperties::save() {
    auto saved = co_await store_.save();
    if (!saved) {
        TV_ERROR(kTarget, "saving {} failed: {}", store_.path().string(),
                 saved.error().diagnostic());
    }
}

// `change` runs with both locks held, so it must not call a method that takes either one. When it
// answers false its edits, and a record newly made for the path, still remain in the tree.
bool FileProperties::change_and_store(const VPath& path,
                                      const std::function<bool(FileProperty&)>& change) {
    std::lock_guard store_lock(store_mutex_);
    FileProperty copy;
    bool store = false;
    {
        std::unique_lock tree_lock(tree_mutex_);
        auto& record = node_for(path).record;
        if (!record) {
            record.emplace();
        }
        store = change(*record);
        // The copy lets sealing and encoding run after the tree lock is released.
        copy = *record;
    }
    if (store) store_file_property(path, copy);
    return store;
}

Task<void> FileProperties::set_file_property(const VPath& path,
                                             std::optional<std::string> password,
                                             bool persist) {
    // With persist false and a password given, a path already in the store is rewritten without
    // the password and saved, while a path not in it changes in the tree alone.
    const bool stored = change_and_store(path, [&](FileProperty& record) {
        record.password_in_memory_only = !persist && password.has_value();
        record.password = std::move(password);
        // Without persist a record that was saved earlier is still
        // rewritten, without a password, so that an older saved password
        // cannot unlock the folder after a restart; a path the file does not
        // hold stays out of it.
        return persist || store_.contains(key_of(path));
    });
    if (!stored) co_return;
    co_await save();
}

Task<void> FileProperties::set_dir_cache_time_secs(const VPath& path,
                                                   std::optional<std::uint64_t> secs) {
    change_and_store(path, [&](FileProperty& record) {
        record.dir_cache_time_secs = secs;
        return true;
    });
    co_await save();
}

Task<void> FileProperties::move_file_property(const VPath& old_path, const VPath& new_path) {
    {
        std::lock_guard store_lock(store_mutex_);
        std::optional<FileProperty> moved;
        {
            std::unique_lock tree_lock(tree_mutex_);
            Node* node = &root_;
            for (const auto& part : old_path.components()) {
                auto it = node->children.find(part);
                if (it == node->children.end()) {
                    co_return;
                }
                node = it->second.get();
            }
            if (node == &root_ || !node->record) {
                co_return;
            }
            // exchange really empties the old record; a plain move would leave an engaged optional
            // behind. Emptying it before the new path is filled also keeps the record when both
            // paths are the same.
            moved = std::exchange(node->record, std::nullopt);
            node_for(new_path).record = *moved;
        }
        // The old key goes before the new one is written, so equal paths end with the record
        // stored. The memory-only mark travels with the record and keeps its password out of the
        // file here too.
        store_.remove(key_of(old_path));
        store_file_property(new_path, *moved);
    }
    co_await save();
}

// Initialisation of a local static is thread-safe. This opens the store but does not fill the
// tree: load_file_properties() has to be called before saved records can be found.
FileProperties& file_properties() {
    static FileProperties store(get_data_dir() / "fileproperties.db");
    return store;
}

std::optional<std::string> get_effective_property_text(const FileProperties& store,
                                                       std::string_view path) {
    auto property = store.get_effective_file_property(VPath(path), false);
    if (!property) {
        return std::nullopt;
    }
    // `property` is a local copy, so moving out of it leaves the tree's record untouched.
    return std::move(property->password);
}

}  // namespace cloudapi::cache
