// A small persistent map from text keys to opaque byte values, written whole
// to one file on request. "tavrin.db" (upload store), "fileproperties.db"
// and "token.db" share this format.
//
// File layout, every integer an unsigned 64-bit little-endian number:
//   map count N, then N times: key length, key bytes, value length, value;
//   list-map count M, then M times: key length, key bytes, item count L,
//   then L times: item length, item bytes.
// Bytes after the last list-map entry are ignored on reading.
//
// The object is safe for use from several threads: one internal lock guards
// the maps, another serialises writes of the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kit/core_error.hpp"
#include "kit/task.hpp"

namespace cloudapi::settings {

using kit::Result;
using kit::Task;
using kit::VoidResult;

class KvStore {
public:
    using Map = std::unordered_map<std::string, std::string>;
    using ListMap = std::unordered_map<std::string, std::vector<std::string>>;

    // Loads the store of `path`. A missing file gives an empty store (no file
    // is created before the first save). A damaged file is renamed to
    // "<path>.<yymmddHHMMSS + nine-digit nanoseconds>" with a warning and an
    // empty store is returned, so the bad content is kept for inspection.
    // The file is written with mode 0600, as every file of the service.
    static KvStore load_or_create(std::filesystem::path path);

    explicit KvStore(std::filesystem::path path);
    KvStore(KvStore&& other) noexcept;
    KvStore& operator=(KvStore&&) = delete;
    KvStore(const KvStore&) = delete;
    KvStore& operator=(const KvStore&) = delete;

    const std::filesystem::path& path() const { return path_; }

    std::optional<std::string> get(std::string_view key) const;
    // Inserts or replaces `key` in the map (and drops it from the list map).
    // Only memory changes; the file changes on save.
    void set(std::string key, std::string value);
    void insert(std::string key, std::string value) { set(std::move(key), std::move(value)); }
    // Removes `key` from both maps; true when it was present in either.
    bool remove(std::string_view key);
    bool contains(std::string_view key) const;
    std::size_t size() const;

    // A copy of the entries in the map's (unspecified) order.
    std::vector<std::pair<std::string, std::string>> iterate() const;
    // Calls `fn` for each entry under the store's lock; `fn` must not call
    // back into the store.
    void for_each(const std::function<void(const std::string&, const std::string&)>& fn) const;

    // Writes the current content to the file: a temporary file beside it,
    // fsync, rename over the old file. Saves are coalesced: a caller that
    // waited for another save which already wrote its changes returns at
    // once. On failure the old file stays intact and memory is unchanged.
    VoidResult dump();
    // dump() on the blocking pool.
    Task<VoidResult> save();
    // Empties the store and deletes its file (a missing file is no error);
    // dump() writes nothing again until the store changes. Blocking file
    // work.
    VoidResult clear_and_remove_file();

    // The file image of the given maps (exposed for tests and tools).
    static std::string encode(const Map& map, const ListMap& list_map);
    // Decodes a file image; an error of kind KeyValueStoreError with the
    // text "Cannot deserialize DB" when it is damaged.
    static Result<std::pair<Map, ListMap>> decode(std::string_view bytes);
    // The map entries of a damaged image that read whole before the damage
    // (a file cut short keeps those before the cut).
    static Map decode_readable(std::string_view bytes);

private:
    std::filesystem::path path_;
    mutable std::mutex mutex_;  // guards map_, list_map_, version_
    Map map_;
    ListMap list_map_;
    std::uint64_t version_ = 0;  // bumped by every change
    std::mutex save_mutex_;      // serialises dumps; guards saved_version_
    std::uint64_t saved_version_ = 0;
    bool ever_saved_ = false;
};

}  // namespace cloudapi::settings
