/*
 * A string-keyed store held in memory and written to its file as one whole image. load_or_create()
 * decodes the file, or sets a damaged one aside and starts empty; dump(), directly or through
 * save(), encodes both maps and replaces the file atomically. mutex_ guards the maps and version_,
 * which grows with each change, while save_mutex_ lets one save or removal run at a time.
 * Comparing version_ with saved_version_ lets a waiting save skip a write that is already done.
 * Where both locks are held, save_mutex_ is taken first.
 */
#include "settings/kv_store.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "kit/logging/logging.hpp"
#include "platform/read_file.hpp"
#include "kit/atomic_file.hpp"
#include "kit/runtime.hpp"
#include "kit/utf8.hpp"

namespace cloudapi::settings {

using kit::CoreError;
using kit::ErrorKind;
using kit::FacilityError;
using kit::Result;
using kit::Task;
using kit::VoidResult;
using kit::fail;
using kit::io_error;
using kit::is_valid_utf8;
using kit::make_error;
using kit::spawn_blocking;
using kit::write_file_atomically;

namespace {

constexpr const char* kKvStoreTarget = "cloudapi::kv_store";
constexpr const char* kDamaged = "Cannot deserialize DB";
// A damaged count must not make the loader reserve huge amounts of memory.
constexpr std::uint64_t kMaxReservedEntries = 21845;
// These limits cap only the reservation; a longer list still loads and grows as its items are
// read.
constexpr std::uint64_t kMaxReservedItems = 43690;

// Writes the lowest byte first whatever the machine's byte order: 258 becomes 2, 1 and six zero
// bytes. Reader::u64() reverses this.
void put_u64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    }
}

void put_bytes(std::string& out, std::string_view bytes) {
    put_u64(out, bytes.size());
    out.append(bytes);
}

// A cursor over an image that it does not own; the viewed bytes must outlive it. Each successful
// read consumes what it returned. After a failed read the position is not rewound, so callers stop
// there.
class Reader {
public:
    explicit Reader(std::string_view bytes) : rest_(bytes) {}

    bool u64(std::uint64_t& v) {
        if (rest_.size() < 8) {
            return false;
        }
        v = 0;
        for (int i = 0; i < 8; ++i) {
            // Without the step through unsigned char, a byte of 0x80 or more could be
            // sign-extended and set all the higher bits.
            v |= static_cast<std::uint64_t>(static_cast<unsigned char>(rest_[i])) << (8 * i);
        }
        rest_.remove_prefix(8);
        return true;
    }

    bool bytes(std::string& out) {
        std::uint64_t n = 0;
        // The length comes from the file, so it is checked against what is left before anything is
        // copied.
        if (!u64(n) || rest_.size() < n) {
            return false;
        }
        out.assign(rest_.substr(0, n));
        rest_.remove_prefix(n);
        return true;
    }

    // Keys must be valid UTF-8, while values and list items may hold any bytes.
    bool key(std::string& out) { return bytes(out) && is_valid_utf8(out); }

private:
    std::string_view rest_;
};

// "%y%m%d%H%M%S" in local time followed by the nanoseconds of the second.
std::string set_aside_stamp() {
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    ::localtime_r(&t, &local);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()) %
                 std::chrono::seconds(1);
    char head[32];
    std::strftime(head, sizeof head, "%y%m%d%H%M%S", &local);
    // Padding to nine digits keeps the stamp's width fixed: 5 nanoseconds become "000000005".
    return fmt::format("{}{:09}", head, nanos.count());
}

void set_aside_damaged(const std::filesystem::path& path) {
    std::filesystem::path aside = path;
    aside += "." + set_aside_stamp();
    std::error_code ec;
    std::filesystem::rename(path, aside, ec);
    if (ec) {
        TV_WARN(kKvStoreTarget, "store file {} is damaged and cannot be set aside: {}", path.string(),
                io_error(ec).display());
    } else {
        TV_WARN(kKvStoreTarget, "store file {} is damaged; set aside as {}, starting empty",
                path.string(), aside.string());
    }
}

}  // namespace

KvStore::KvStore(std::filesystem::path path) : path_(std::move(path)) {}

// Takes over the contents and the save state under the other store's lock; the mutexes are not
// moved, so the new store has its own.
KvStore::KvStore(KvStore&& other) noexcept : path_(std::move(other.path_)) {
    std::lock_guard lock(other.mutex_);
    map_ = std::move(other.map_);
    list_map_ = std::move(other.list_map_);
    version_ = other.version_;
    saved_version_ = other.saved_version_;
    ever_saved_ = other.ever_saved_;
}

KvStore KvStore::load_or_create(std::filesystem::path path) {
    KvStore store(std::move(path));
    std::error_code ec;
    if (!std::filesystem::exists(store.path_, ec) || ec) {
        return store;
    }
    // A file that exists but cannot be read is treated like a damaged one: it is renamed, not
    // deleted, and the store starts empty.
    auto bytes = platform::read_whole_file(store.path_);
    if (!bytes) {
        set_aside_damaged(store.path_);
        return store;
    }
    auto decoded = decode(*bytes);
    if (!decoded) {
        set_aside_damaged(store.path_);
        return store;
    }
    store.map_ = std::move(decoded->first);
    store.list_map_ = std::move(decoded->second);
    return store;
}

std::optional<std::string> KvStore::get(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = map_.find(std::string(key));
    if (it == map_.end()) {
        return std::nullopt;
    }
    return it->second;
}

void KvStore::set(std::string key, std::string value) {
    std::lock_guard lock(mutex_);
    // A key set as a string must not remain as a list too. The erase comes first because the next
    // line moves `key` away.
    list_map_.erase(key);
    map_.insert_or_assign(std::move(key), std::move(value));
    ++version_;
}

bool KvStore::remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    std::string k(key);
    bool existed = map_.erase(k) > 0;
    // The erase stands left of `||` on purpose: with `existed` first, short-circuiting would leave
    // a list under the same key in place.
    existed = list_map_.erase(k) > 0 || existed;
    if (existed) {
        ++version_;
    }
    return existed;
}

bool KvStore::contains(std::string_view key) const {
    std::lock_guard lock(mutex_);
    // Looks at string entries only, as get(), size() and the two walks do; a key that holds a list
    // is reported as absent.
    return map_.contains(std::string(key));
}

std::size_t KvStore::size() const {
    std::lock_guard lock(mutex_);
    return map_.size();
}

std::vector<std::pair<std::string, std::string>> KvStore::iterate() const {
    std::lock_guard lock(mutex_);
    return {map_.begin(), map_.end()};
}

// The callback runs with mutex_ held, so other threads' calls wait until the walk ends; iterate()
// hands out a copy instead.
void KvStore::for_each(
    const std::function<void(const std::string&, const std::string&)>& fn) const {
    std::lock_guard lock(mutex_);
    for (const auto& [k, v] : map_) {
        fn(k, v);
    }
}

// Saves at least every change made before the call. If this call wants version 6 and waits while
// another save writes version 6, it returns without touching the disk.
VoidResult KvStore::dump() {
    std::uint64_t wanted = 0;
    {
        std::lock_guard lock(mutex_);
        wanted = version_;
    }
    std::lock_guard save_lock(save_mutex_);
    if (ever_saved_ && saved_version_ >= wanted) {
        return {};  // a save that ran while we waited already wrote our changes
    }
    std::string image;
    std::uint64_t version = 0;
    {
        std::lock_guard lock(mutex_);
        // Image and version are taken under one lock; a change slipping in between would be marked
        // as saved without being in the file. The slow write then runs without mutex_, so readers
        // and writers go on.
        image = encode(map_, list_map_);
        version = version_;
    }
    if (auto written = write_file_atomically(path_, image); !written) {
        // The system's error number goes with the text: a full disk is told
        // apart from other failures by those who save.
        const auto* facility = std::get_if<FacilityError>(&written.error().payload());
        return fail(CoreError(ErrorKind::KeyValueStoreError,
                              FacilityError{facility != nullptr ? facility->code : 0, written.error().display()}));
    }
    // Reached only after a successful write, so a failed save leaves the old number and the next
    // dump() tries again.
    saved_version_ = version;
    ever_saved_ = true;
    return {};
}

// Holding save_mutex_ throughout keeps a running dump() from writing the file back after its
// removal.
VoidResult KvStore::clear_and_remove_file() {
    std::lock_guard save_lock(save_mutex_);
    std::uint64_t version = 0;
    {
        std::lock_guard lock(mutex_);
        map_.clear();
        list_map_.clear();
        version = ++version_;
    }
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    // A file that was already missing is not an error here. On a real error memory is already
    // empty but the version is not marked as saved, so a later dump() writes the empty store.
    if (ec) {
        return fail(CoreError(ErrorKind::KeyValueStoreError, FacilityError{0, ec.message()}));
    }
    // The emptied store is what the (absent) file holds: a flush at shutdown
    // must not bring the file back.
    saved_version_ = version;
    ever_saved_ = true;
    return {};
}

Task<VoidResult> KvStore::save() {
    // The lambda holds only `this`, so the store must stay alive and in place until the task has
    // finished.
    auto write = [this] { return dump(); };
    co_return co_await spawn_blocking(std::move(write));
}

std::string KvStore::encode(const Map& map, const ListMap& list_map) {
    // The exact image size: 16 for the two counts, 16 per string entry for its two lengths, 16 per
    // list for key length and item count, and 8 per item. One entry "a" = "bc" with no lists gives
    // 16 + 16 + 1 + 2 = 35 bytes.
    std::size_t size = 16;
    for (const auto& [k, v] : map) {
        size += 16 + k.size() + v.size();
    }
    for (const auto& [k, items] : list_map) {
        size += 16 + k.size();
        for (const auto& item : items) {
            size += 8 + item.size();
        }
    }
    std::string out;
    out.reserve(size);
    put_u64(out, map.size());
    for (const auto& [k, v] : map) {
        put_bytes(out, k);
        put_bytes(out, v);
    }
    put_u64(out, list_map.size());
    for (const auto& [k, items] : list_map) {
        put_bytes(out, k);
        put_u64(out, items.size());
        for (const auto& item : items) {
            put_bytes(out, item);
        }
    }
    return out;
}

// Reads in the order encode() writes: string entries, then lists. Any short read or invalid key
// rejects the whole image, so a caller gets everything or an error. If a key repeats, the last
// entry wins.
Result<std::pair<KvStore::Map, KvStore::ListMap>> KvStore::decode(std::string_view bytes) {
    auto damaged = [] { return fail(make_error(ErrorKind::KeyValueStoreError, kDamaged)); };
    Reader r(bytes);
    Map map;
    ListMap list_map;
    std::uint64_t count = 0;
    if (!r.u64(count)) {
        return damaged();
    }
    map.reserve(std::min(count, kMaxReservedEntries));
    for (std::uint64_t i = 0; i < count; ++i) {
        std::string key;
        std::string value;
        if (!r.key(key) || !r.bytes(value)) {
            return damaged();
        }
        map.insert_or_assign(std::move(key), std::move(value));
    }
    if (!r.u64(count)) {
        return damaged();
    }
    list_map.reserve(std::min(count, kMaxReservedEntries));
    for (std::uint64_t i = 0; i < count; ++i) {
        std::string key;
        std::uint64_t items = 0;
        if (!r.key(key) || !r.u64(items)) {
            return damaged();
        }
        std::vector<std::string> list;
        list.reserve(std::min(items, kMaxReservedItems));
        for (std::uint64_t j = 0; j < items; ++j) {
            std::string item;
            if (!r.bytes(item)) {
                return damaged();
            }
            list.push_back(std::move(item));
        }
        list_map.insert_or_assign(std::move(key), std::move(list));
    }
    return std::pair{std::move(map), std::move(list_map)};
}

// Salvages what decode() would reject: it keeps the string entries before the first unreadable one
// and ignores the lists. If the count says 3 and the second value is cut short, one entry comes
// back; an image too short for the count gives an empty map.
KvStore::Map KvStore::decode_readable(std::string_view bytes) {
    Reader r(bytes);
    Map map;
    std::uint64_t count = 0;
    if (!r.u64(count)) return map;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::string key;
        std::string value;
        if (!r.key(key) || !r.bytes(value)) break;
        map.insert_or_assign(std::move(key), std::move(value));
    }
    return map;
}

}  // namespace cloudapi::settings
