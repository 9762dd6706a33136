/*
 * Finds the open handles that stand for one file and carries a rename, move or replacement over to
 * their entries. same_file is the test behind the searches, and it compares ids, so the list must
 * be gathered before the storage changes the id and handed to the follow functions afterwards.
 * After a replacement, keep_replaced_open comes first and forget_replaced_id second, on the same
 * list.
 */
#include "vfs/entry/open_followers.hpp"

#include "vfs/crypt/crypt_context.hpp"
#include "vfs/entry/names.hpp"
#include "vfs/fh_table.hpp"

namespace cloudapi::vfs::entry {

bool same_file(const Entry& a, const Entry& b) {
    if (a.shares_state_with(b)) return true;
    if (a.get_shared_flag(FlagCell::Unlinked) != b.get_shared_flag(FlagCell::Unlinked)) return false;
    const std::string id = a.get_id();
    // The same id at another storage or under another user is another file.
    return !id.empty() && a.api_name() == b.api_name() && a.api_user() == b.api_user() && id == b.get_id();
}

std::optional<Entry> open_stored_file(const OpenFile& row, const Entry& entry) {
    if (same_file(*row.entry, entry)) return *row.entry;
    if (const auto context = row.entry->get_crypt_context(); context && same_file(context->base_entry, entry)) {
        return context->base_entry;
    }
    return std::nullopt;
}

std::vector<EntryPtr> open_entries_of(const Entry& entry) {
    std::vector<EntryPtr> entries;
    fh_table().for_each([&](std::uint64_t, const OpenFile& row) {
        if (same_file(*row.entry, entry)) {
            entries.push_back(row.entry);
        } else if (auto stored = open_stored_file(row, entry)) {
            entries.push_back(std::make_shared<Entry>(std::move(*stored)));
        }
    });
    return entries;
}

std::vector<EntryPtr> open_followers_of(const Entry& entry) {
    std::vector<EntryPtr> followers;
    for (auto& each : open_entries_of(entry)) {
        if (each->shares_state_with(entry)) continue;
        bool known = false;
        // Handles opened from one entry share its cells, so one of them is enough to update them
        // all.
        for (const auto& kept : followers) known = known || kept->shares_state_with(*each);
        if (!known) followers.push_back(std::move(each));
    }
    return followers;
}

void follow_moved(const std::vector<EntryPtr>& followers, const Entry& entry, const Entry& folder) {
    for (const auto& each : followers) {
        each->set_id(entry.get_id());
        each->set_name(entry.get_name());
        each->set_parent(folder);
    }
}

void follow_renamed(const std::vector<EntryPtr>& followers, const Entry& entry) {
    for (const auto& each : followers) {
        each->set_id(entry.get_id());
        each->set_name(entry.get_name());
    }
}

void keep_replaced_open(const std::vector<EntryPtr>& open, std::uint64_t size) {
    for (const auto& each : open) {
        each->set_size(size);
        each->set_shared_flag(FlagCell::Unlinked, true);
    }
}

void forget_replaced_id(const std::vector<EntryPtr>& open) {
    if (open.empty()) return;
    // Built before the loop changes the first id. All entries get the same new id, so same_file
    // still joins them, while the random part keeps two files replaced at one path apart.
    const std::string unlinked_id = open.front()->get_id() + "#unlinked-" + new_uuid_text();
    for (const auto& each : open) each->set_id(unlinked_id);
}

}  // namespace cloudapi::vfs::entry
