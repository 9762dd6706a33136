// The file system's table of open handles: handle numbers (first handle 1,
// never reused within a run, one counter for files and folders of every
// front end) each naming one open of an entry, with the process that opened
// it. Lookups hand out copies of the row; no lock is held once a member
// function has returned.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "kit/core_error.hpp"
#include "vfs/entry/entry.hpp"
#include "vfs/fs/process_info.hpp"
#include "kit/sharded_map.hpp"

namespace cloudapi::vfs {

class LocalTmpFile;

using kit::Result;
using kit::ShardedMap;
using entry::EntryPtr;
using fs::ProcessInfo;

// One row of the table, with the version of the content its entry showed
// when it was opened: the local copy it read (none: the storage's) and its
// size, which the handle keeps reading once another version is switched in
// whole over it.
struct OpenFile {
    ProcessInfo process;
    EntryPtr entry;
    std::shared_ptr<LocalTmpFile> opened_copy = nullptr;
    std::uint64_t opened_size = 0;
};

class FhTable {
public:
    FhTable() = default;
    FhTable(const FhTable&) = delete;
    FhTable& operator=(const FhTable&) = delete;

    // The next handle number: 1, 2, 3, ...
    std::uint64_t next_fh();
    // Records a row, with the version its entry shows now; a row under the
    // same number is replaced.
    void insert(std::uint64_t fh, OpenFile row);
    // NotFound "find_entry_by_fh <fh> not found in fh_table" when missing.
    Result<OpenFile> find(std::uint64_t fh) const;
    std::optional<OpenFile> lookup(std::uint64_t fh) const;
    // Removes the row of one handle and hands it back.
    std::optional<OpenFile> remove(std::uint64_t fh);
    // Removes every row whose entry's path is `path` (component by
    // component) and returns their handles in ascending order.
    std::vector<std::uint64_t> remove_by_path(std::string_view path);
    // The handles whose entry's path is `path`, in ascending order.
    std::vector<std::uint64_t> handles_of_path(std::string_view path) const;
    // Calls fn(handle, row) for every row, shard by shard, under the
    // shard's read lock: fn must not use the table nor wait.
    void for_each(const std::function<void(std::uint64_t, const OpenFile&)>& fn) const;
    std::size_t size() const { return rows_.size(); }

private:
    std::atomic<std::uint64_t> counter_{0};
    ShardedMap<std::uint64_t, OpenFile> rows_;
};

// The handle table of the process-wide file system.
FhTable& fh_table();

}  // namespace cloudapi::vfs
