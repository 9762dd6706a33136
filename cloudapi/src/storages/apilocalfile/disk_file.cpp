/*
 * Rules out, check by check, each state in which an entry's content may differ from its disk file,
 * then asks the entry's storage for the open handle.
 */
#include "storages/apilocalfile/disk_file.hpp"

#include "storages/apilocalfile.hpp"

namespace cloudapi::storages::apilocalfile {

using vfs::entry::Entry;

std::shared_ptr<LocalFileHandle> disk_file_of(const Entry& entry, std::uint64_t fh) {
    if (!entry.is_file() || entry.is_corrupted()) return nullptr;
    if (entry.get_crypt_context() || entry.get_decrypted_view() || entry.get_linked_entry()) return nullptr;
    if (entry.get_local_entry() || entry.get_inline_content() || entry.get_download_size_cell()) return nullptr;
    // The cast gives null for another kind of storage, which has no table of local handles to ask.
    const auto storage = std::dynamic_pointer_cast<LocalFsAPI>(entry.get_api());
    if (!storage) return nullptr;
    return storage->open_handle(fh);
}

}  // namespace cloudapi::storages::apilocalfile
