// The shared state behind every copy of an Entry. Each mutable field is a
// Cell with its own small lock; see entry.hpp for the rules.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/types.hpp"
#include "entry.hpp"
#include "util/async_mutex.hpp"
#include "util/cell.hpp"

namespace cloudapi {

struct Entry::State {
    Cell<EntryAttr> attrib;
    Cell<std::optional<std::string>> thumbnail_url;
    Cell<std::optional<std::string>> preview_url;
    Cell<std::optional<std::string>> custom_data;
    Cell<std::optional<Entry>> parent;
    // The local temporary file that receives writes to this entry.
    Cell<std::shared_ptr<LocalTmpFile>> local_entry;
    // Serialises attaching the local temporary file, so that overlapping
    // first writes create one file.
    AsyncMutex local_entry_lock;
    // Another entry whose content this entry shows.
    Cell<std::optional<Entry>> linked_entry;
    // Set on the entries of an unlocked encrypted folder.
    Cell<std::shared_ptr<CryptContext>> crypt_context;
    // On an encrypted cloud entry: the entry that shows it decrypted. Weak,
    // because the view's crypt context owns this entry.
    Cell<WeakEntry> decrypted_view;
    Cell<EntryHashes> hashes;
    Cell<std::optional<std::string>> upload_info_string;
    // Serialises fetching download URLs of this entry.
    AsyncMutex download_url_lock;
    Cell<bool> download_url_refreshing;
    Cell<std::vector<api::DownloadUrl>> download_urls;
    // Held while the entry is deleted, renamed or gets a new sub-folder.
    AsyncMutex operation_lock;
    Cell<bool> modified;
    Cell<std::optional<std::string>> shadow_id;
    Cell<std::optional<std::string>> stored_name;
    Cell<std::string> original_name;
    // The whole content of a file that exists only in memory; replaced whole.
    Cell<std::shared_ptr<const std::vector<std::uint8_t>>> inline_content;
    Cell<bool> corrupted;
    Cell<std::optional<std::uint64_t>> download_size;
    Cell<std::uint8_t> read_failures;
};

}  // namespace cloudapi
