/*
 * Answers a new listing of a folder with entry objects that an earlier answer made and some reader
 * still holds. The share call takes its candidates by position from reusable, swaps in those that
 * are still the same record, and remembers the result as weak pointers. The turn from take_turn is
 * one mutex per path, meant to be held across the listing and the share call. The maps behind both
 * are guarded by lock_, which is released before any wait.
 */
#include "vfs/shared_listings.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace cloudapi::vfs {

using kit::AsyncMutex;
using kit::Task;
using entry::Entry;
using entry::EntryPtr;

namespace {

// Whether `held` hangs under `folder`: its parent is that folder's entry, or
// an entry at the folder's path (an earlier listing of the folder's parent
// made another one). The last parent found at the path is remembered in
// `verified`, since the held entries of one folder share a few parents.
bool hangs_under(const Entry& held, const Entry& folder, const std::string& folder_path,
                 std::optional<Entry>& verified) {
    const std::optional<Entry> parent = held.get_parent();
    if (!parent) return false;
    if (parent->shares_state_with(folder)) return true;
    if (verified && parent->shares_state_with(*verified)) return true;
    if (parent->get_path() != folder_path) return false;
    verified = parent;
    return true;
}

}  // namespace

Task<SharedListings::Turn> SharedListings::take_turn(std::string path) {
    std::shared_ptr<AsyncMutex> turn;
    {
        std::lock_guard guard(lock_);
        // Paths whose last reader is gone are swept out on each call, so the map does not grow
        // with every folder ever listed.
        std::erase_if(turns_, [](const auto& item) { return item.second.expired(); });
        auto& slot = turns_[path];
        turn = slot.lock();
        if (!turn) {
            turn = std::make_shared<AsyncMutex>();
            slot = turn;
        }
    }
    // The map holds the mutex weakly, so the local pointer is what keeps it alive while this
    // reader waits, and the Turn takes that over.
    auto guard = co_await turn->lock();
    co_return Turn(std::move(turn), std::move(guard));
}

std::vector<EntryPtr> SharedListings::share(const Entry& folder, std::vector<EntryPtr> listed) {
    const std::vector<EntryPtr> held = reusable(folder, listed.size());
    for (std::size_t i = 0; i < held.size(); ++i) {
        // An entry is compared only with the one at its own position: after [a, b], a listing [x,
        // a, b] shares nothing. The pointer test skips entries the storage already took from
        // reusable.
        if (held[i] && held[i] != listed[i] && held[i]->is_same_listed_record(*listed[i])) listed[i] = held[i];
    }
    remember(folder.get_path(), listed);
    return listed;
}

std::vector<EntryPtr> SharedListings::reusable(const Entry& folder, std::size_t count) {
    const std::string path = folder.get_path();
    std::vector<EntryPtr> held = held_entries(path, count);
    std::optional<Entry> verified;
    for (EntryPtr& entry : held) {
        if (entry && !hangs_under(*entry, folder, path, verified)) entry.reset();
    }
    return held;
}

std::vector<EntryPtr> SharedListings::held_entries(const std::string& path, std::size_t count) {
    std::lock_guard guard(lock_);
    const auto found = held_.find(path);
    if (found == held_.end()) return {};
    const HeldListing& listing = found->second;
    std::vector<EntryPtr> entries;
    entries.reserve(std::min(count, listing.size()));
    // An entry nobody holds any more locks to null and keeps its place, so later positions still
    // line up with the new listing.
    for (std::size_t i = 0; i < std::min(count, listing.size()); ++i) entries.push_back(listing[i].lock());
    return entries;
}

void SharedListings::remember(const std::string& path, const std::vector<EntryPtr>& answer) {
    HeldListing listing(answer.begin(), answer.end());
    std::lock_guard guard(lock_);
    // The empty test comes first because back() on an empty vector is undefined.
    std::erase_if(held_, [](const auto& item) { return item.second.empty() || item.second.back().expired(); });
    if (listing.empty()) {
        held_.erase(path);
        return;
    }
    held_.insert_or_assign(path, std::move(listing));
}

}  // namespace cloudapi::vfs
