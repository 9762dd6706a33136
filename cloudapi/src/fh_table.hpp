// The file system's table of open files: handle numbers (first handle 1)
// naming one open of a file across the storages, the downloader and the
// local temporary files, each with the process that opened it and the entry.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_error.hpp"
#include "entry.hpp"
#include "util/sharded_map.hpp"

namespace cloudapi {

// The process that asked for a file operation.
struct ProcessInfo {
    std::uint32_t pid = 0;
    std::optional<std::string> label;
};

// One row of the table.
struct OpenFile {
    ProcessInfo process;
    EntryPtr entry;
};

class FhTable {
public:
    FhTable() = default;
    FhTable(const FhTable&) = delete;
    FhTable& operator=(const FhTable&) = delete;

    // The next handle number: 1, 2, 3, ...
    std::uint64_t next_fh();
    void insert(std::uint64_t fh, OpenFile row);
    // NotFound "find_entry_by_fh <fh> not found in fh_table" when missing.
    Result<OpenFile> find(std::uint64_t fh) const;
    // Removes the row of one handle; whether it was there.
    bool remove(std::uint64_t fh);
    // Removes every row whose entry's path is `path` (component by
    // component) and returns their handles in ascending order.
    std::vector<std::uint64_t> remove_by_path(std::string_view path);
    // The handles whose entry's path is `path`, in ascending order.
    std::vector<std::uint64_t> handles_of_path(std::string_view path) const;

private:
    std::atomic<std::uint64_t> counter_{0};
    ShardedMap<std::uint64_t, OpenFile> rows_;
};

// The handle table of the process-wide file system.
FhTable& fh_table();

}  // namespace cloudapi
