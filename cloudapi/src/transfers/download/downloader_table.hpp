// The registry of Downloaders (DOWNLOADERS): one per cloud file that is
// open for reading or being read, keyed by the file's virtual path, and the
// read path of open files that goes through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "kit/core_error.hpp"
#include "transfers/download/downloader.hpp"
#include "vfs/entry/entry.hpp"
#include "vfs/entry/reader_kind.hpp"
#include "kit/sharded_map.hpp"
#include "kit/task.hpp"
#include "kit/vpath.hpp"

namespace cloudapi::transfers::download {

using kit::Cell;
using kit::Result;
using kit::ShardedMap;
using kit::Task;
using kit::VPath;
using vfs::entry::Entry;
using vfs::entry::ReaderKind;

class DownloaderTable {
public:
    DownloaderTable() = default;
    DownloaderTable(const DownloaderTable&) = delete;
    DownloaderTable& operator=(const DownloaderTable&) = delete;

    DownloaderPtr find(const VPath& path) const;
    // The downloader of the entry's path with its use count raised, or a new
    // one (use count 1) registered in one step, so that two first opens
    // share one downloader. NotRegulaFile "create <path> failed, a folder of
    // same name exists" for an entry that is not a file.
    Result<DownloaderPtr> get_or_create(const Entry& entry);
    // Takes the downloader of the path out of the table, if any.
    DownloaderPtr remove(const VPath& path);
    // Takes it out only while it is still the one registered there.
    bool remove_if_same(const VPath& path, const DownloaderPtr& downloader);
    // The downloaders taken out of the table for another made in their place
    // while reads may still wait on them; the reaper stops each once none
    // does, since nothing else would end their threads.
    std::vector<DownloaderPtr> take_retired();
    void keep_retired(std::vector<DownloaderPtr> still_read);
    std::size_t size() const { return table_.size(); }
    // Calls fn(path, downloader) for every entry, shard by shard.
    void for_each(const std::function<void(const VPath&, const DownloaderPtr&)>& fn) const;

    // Set once at shutdown: the background work of the downloads ends.
    void set_stop() { stop_.set(true); }
    bool stop_requested() const { return stop_.get(); }

private:
    // Stops a downloader taken out for another, or keeps it for the reaper
    // while a read still waits on it.
    void retire(const DownloaderPtr& downloader);
    // Tells push subscribers the number of active downloads.
    void publish_count() const;

    ShardedMap<VPath, DownloaderPtr> table_;
    Cell<bool> stop_;
    std::mutex retired_mutex_;
    std::vector<DownloaderPtr> retired_;
};

// The process-wide table (DOWNLOADERS).
DownloaderTable& downloaders();

// Reads `length` bytes at `offset` of an open file: empty at or past the
// entry's size; from its in-memory content when it has some; through the
// file's Downloader in pieces of at most 512 KiB (stopping at an empty
// piece) on a storage read over HTTP, as a read of `reader`; else the
// storage's `read` under the handle.
Task<Result<std::vector<std::uint8_t>>> lazy_read(const Entry& entry, std::uint64_t fh,
                                                  std::uint64_t offset, std::uint64_t length,
                                                  ReaderKind reader = ReaderKind::Own);

// The same read written to `dest` (its size is the length asked); the count
// written. Bytes through the Downloader go there straight from its blocks.
// On failure `dest` may hold part of the read.
Task<Result<std::uint64_t>> lazy_read_to(const Entry& entry, std::uint64_t fh, std::uint64_t offset,
                                         std::span<std::uint8_t> dest,
                                         ReaderKind reader = ReaderKind::Own);

}  // namespace cloudapi::transfers::download
