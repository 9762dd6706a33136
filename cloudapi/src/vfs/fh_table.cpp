/*
 * Keeps the rows of open handles in a sharded map and hands out the numbers they are filed under.
 * A caller takes a number from next_fh and then files the row with insert, which notes the content
 * version the entry shows at that moment. Searches by path walk all rows, since the map is keyed
 * by handle alone.
 */
#include "vfs/fh_table.hpp"

#include <algorithm>
#include <utility>

#include "kit/vpath.hpp"
#include "vfs/virtual_file_system.hpp"

namespace cloudapi::vfs {

using kit::ErrorKind;
using kit::Result;
using kit::VPath;
using kit::fail;

// fetch_add returns the value before the addition, hence the + 1: the first call gives 1. Being
// atomic, it gives concurrent callers different numbers.
std::uint64_t FhTable::next_fh() { return counter_.fetch_add(1) + 1; }

void FhTable::insert(std::uint64_t fh, OpenFile row) {
    if (row.entry) {
        // Overwrites whatever the caller put in these two fields; a row without an entry keeps
        // them as passed.
        row.opened_copy = row.entry->get_local_entry();
        row.opened_size = row.entry->get_size();
    }
    rows_.insert_or_assign(fh, std::move(row));
}

Result<OpenFile> FhTable::find(std::uint64_t fh) const {
    auto row = rows_.get(fh);
    if (!row) {
        return fail(ErrorKind::NotFound,
                    "find_entry_by_fh " + std::to_string(fh) + " not found in fh_table");
    }
    return std::move(*row);
}

std::optional<OpenFile> FhTable::lookup(std::uint64_t fh) const { return rows_.get(fh); }

std::optional<OpenFile> FhTable::remove(std::uint64_t fh) { return rows_.erase(fh); }

std::vector<std::uint64_t> FhTable::remove_by_path(std::string_view path) {
    const VPath target(path);
    std::vector<std::uint64_t> removed;
    rows_.retain([&](const std::uint64_t& fh, OpenFile& row) {
        // Returning true keeps the row. The path is asked of the entry now, not remembered from
        // the time of opening.
        if (VPath(row.entry->get_path()) != target) return true;
        removed.push_back(fh);
        return false;
    });
    // Rows are visited shard by shard, not in handle order.
    std::sort(removed.begin(), removed.end());
    return removed;
}

std::vector<std::uint64_t> FhTable::handles_of_path(std::string_view path) const {
    const VPath target(path);
    std::vector<std::uint64_t> found;
    rows_.for_each([&](const std::uint64_t& fh, const OpenFile& row) {
        if (VPath(row.entry->get_path()) == target) found.push_back(fh);
    });
    std::sort(found.begin(), found.end());
    return found;
}

void FhTable::for_each(const std::function<void(std::uint64_t, const OpenFile&)>& fn) const {
    rows_.for_each([&](const std::uint64_t& fh, const OpenFile& row) { fn(fh, row); });
}

FhTable& fh_table() { return get_file_system()->fh_table; }

}  // namespace cloudapi::vfs
