// Listings of a storage that keeps no directory cache (a local folder) are
// made anew for every reader, and a reader that takes its answer slowly
// holds what was made for it: a hundred slow readers of a 10,000-file
// folder held a million entries. A new listing of a folder instead answers
// with the entries that an earlier listing of it made and some reader still
// holds, wherever such an entry is the same record as the one just listed;
// a record that differs (a changed or new file, an entry written through
// since) answers with its new entry. Every listing still asks the storage,
// so a change is seen by the next listing.
//
// One reader lists a folder at a time (take_turn), so that the next one
// finds the answer before it to share, and readers that come at once make
// one listing's new entries at a time, not one set each.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kit/async_mutex.hpp"
#include "kit/task.hpp"
#include "vfs/entry/entry.hpp"

namespace cloudapi::vfs {

using kit::AsyncMutex;
using kit::AsyncMutexGuard;
using kit::Task;
using entry::Entry;
using entry::EntryPtr;

class SharedListings {
public:
    // A reader's turn to list one folder, until destroyed.
    class Turn {
    public:
        Turn(std::shared_ptr<AsyncMutex> lock, AsyncMutexGuard guard)
            : lock_(std::move(lock)), guard_(std::move(guard)) {}

    private:
        // Declared first: the guard goes before its lock.
        std::shared_ptr<AsyncMutex> lock_;
        AsyncMutexGuard guard_;
    };

    // Waits until no other reader lists the folder at `path`. Cancelling the
    // wait throws boost::system::system_error (operation_aborted).
    Task<Turn> take_turn(std::string path);

    // The entries to answer with for `listed`, the children of `folder` just
    // listed, each already given `folder` as its parent; remembered for the
    // folder's next listing. The order and the number stay those of `listed`.
    std::vector<EntryPtr> share(const Entry& folder, std::vector<EntryPtr> listed);

    // For a storage that makes the entries of a listing of `folder` with
    // `count` children: the entries of the folder's last answer that some
    // reader still holds, by position, where each still hangs under the
    // folder; null elsewhere. One that is the record just listed
    // (Entry::is_listed_record_of) answers in place of a new entry, so an
    // unchanged folder is listed without making its entries again.
    std::vector<EntryPtr> reusable(const Entry& folder, std::size_t count);

private:
    // A folder's last answer, by position, without keeping it alive.
    using HeldListing = std::vector<std::weak_ptr<Entry>>;

    std::vector<EntryPtr> held_entries(const std::string& path, std::size_t count);
    void remember(const std::string& path, const std::vector<EntryPtr>& answer);

    // Guards held_ and turns_; never held while entries are compared.
    std::mutex lock_;
    // The turn lock of each folder being listed, by path; gone with its
    // last reader.
    std::unordered_map<std::string, std::weak_ptr<AsyncMutex>> turns_;
    // By folder path. Readers let go of an answer from its front, so one
    // whose last entry nobody holds any more is dropped at the next remember.
    std::unordered_map<std::string, HeldListing> held_;
};

}  // namespace cloudapi::vfs
