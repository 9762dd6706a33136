// The table of active downloaders (one per open cloud file, keyed by its
// virtual path) and the read path of open files, as the entries use them.
//
// A downloader here is the record of one open file: the entry, its download
// size and its use count. Reads of open cloud files fetch each range
// directly with ranged requests; sessions with read-ahead workers and a
// block cache belong to the downloader itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core_error.hpp"
#include "entry.hpp"
#include "util/cell.hpp"
#include "util/sharded_map.hpp"
#include "util/task.hpp"
#include "util/vpath.hpp"

namespace cloudapi {

struct Downloader {
    explicit Downloader(const Entry& file);

    // A copy of the file's entry, taken at creation.
    Entry entry;
    // get_download_size of the entry at creation.
    std::uint64_t download_size;
    // 1 at creation, one more per open that finds it, one less per release.
    Cell<std::int64_t> use_count{1};
    Cell<bool> stopped;
};

using DownloaderPtr = std::shared_ptr<Downloader>;

class DownloaderTable {
public:
    DownloaderTable() = default;
    DownloaderTable(const DownloaderTable&) = delete;
    DownloaderTable& operator=(const DownloaderTable&) = delete;

    DownloaderPtr find(const VPath& path) const;
    // The downloader of the entry's path with its use count raised, or a new
    // one (use count 1). NotRegulaFile "create <path> failed, a folder of
    // same name exists" for an entry that is not a file.
    Result<DownloaderPtr> get_or_create(const Entry& entry);
    // Takes the downloader of the path out of the table, if any.
    DownloaderPtr remove(const VPath& path);
    std::size_t size() const { return table_.size(); }

private:
    ShardedMap<VPath, DownloaderPtr> table_;
};

// The process-wide table (DOWNLOADERS).
DownloaderTable& downloaders();

// Marks the downloader stopped; a second stop finds nothing to do.
void stop_downloader(Downloader& downloader);

// Reads `length` bytes at `offset` of an open file: empty at or past the
// entry's size; from its in-memory content when it has some; with ranged
// requests in pieces of at most 512 KiB (stopping at an empty piece) on a
// storage read over HTTP; else the storage's `read` under the handle.
Task<Result<std::vector<std::uint8_t>>> lazy_read(const Entry& entry, std::uint64_t fh,
                                                  std::uint64_t offset, std::uint64_t length);

}  // namespace cloudapi
