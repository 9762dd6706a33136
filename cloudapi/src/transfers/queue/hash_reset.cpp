/*
 * Clears an entry's hashes and remembers its id, resolving links the same way when marking and
 * when asking.
 */
#include "transfers/queue/hash_reset.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "kit/cell.hpp"

namespace cloudapi::transfers::queue {

using kit::Cell;
using vfs::entry::Entry;

namespace {

// Ids in the order of their first marking; they stay until exit.
Cell<std::vector<std::string>>& hash_reset_ids() {
    static Cell<std::vector<std::string>> ids;
    return ids;
}

// Follows the links to their end: for a linked to b linked to c the result is c, and an entry
// without a link comes back itself.
Entry last_linked(const Entry& entry) {
    Entry current = entry;
    while (auto linked = current.get_linked_entry()) current = *linked;
    return current;
}

}  // namespace

void reset_entry_hashes(const Entry& entry) {
    Entry target = last_linked(entry);
    target.clear_hashes();
    const std::string id = target.get_id();
    // Search and append share one write access, so marking an id twice stores it once.
    hash_reset_ids().with_write([&](std::vector<std::string>& ids) {
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    });
}

bool is_hash_reset(const Entry& entry) {
    const std::string id = last_linked(entry).get_id();
    return hash_reset_ids().with_read(
        [&](const std::vector<std::string>& ids) { return std::find(ids.begin(), ids.end(), id) != ids.end(); });
}

}  // namespace cloudapi::transfers::queue
