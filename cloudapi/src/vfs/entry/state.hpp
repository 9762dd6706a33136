// The shared state behind every copy of an Entry. Each mutable field is a
// Cell with its own small lock; see entry.hpp for the rules.
//
// A tree holds millions of entries, and most of them only ever use their
// attributes, parent, hashes and flags. Those cells are inline; the fields
// that few entries set (attached files, views, download links, upload
// names, the texts some storages add) live in an extra block, and the
// three asynchronous locks in a block of their own, each allocated on first
// use. A reader of a block that does not exist yet gets the field's default.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vfs/provider/types.hpp"
#include "vfs/entry/entry.hpp"
#include "vfs/entry/compact_hashes.hpp"
#include "vfs/entry/lazy_block.hpp"
#include "kit/async_mutex.hpp"
#include "kit/cell.hpp"

namespace cloudapi::vfs::entry {

using kit::AsyncMutex;
using kit::Cell;
using crypt::CryptContext;

// The small counters and flags of an entry, under one lock.
struct EntryFlags {
    bool modified = false;
    bool download_url_refreshing = false;
    bool corrupted = false;
    bool write_failed = false;
    bool unlinked = false;
    bool deleted = false;
    std::uint8_t read_failures = 0;
};

// The fields that most entries never set.
struct EntryExtra {
    Cell<std::optional<std::string>> thumbnail_url;
    Cell<std::optional<std::string>> preview_url;
    Cell<std::optional<std::string>> custom_data;
    Cell<std::string> original_name;
    // The local temporary file that receives writes to this entry.
    Cell<std::shared_ptr<LocalTmpFile>> local_entry;
    // Another entry whose content this entry shows.
    Cell<std::optional<Entry>> linked_entry;
    // Set on the entries of an unlocked encrypted folder.
    Cell<std::shared_ptr<CryptContext>> crypt_context;
    // On an encrypted cloud entry: the entry that shows it decrypted. Weak,
    // because the view's crypt context owns this entry.
    Cell<WeakEntry> decrypted_view;
    Cell<std::optional<std::string>> upload_info_string;
    Cell<std::vector<provider::DownloadUrl>> download_urls;
    Cell<std::optional<std::string>> shadow_id;
    Cell<std::optional<std::string>> stored_name;
    Cell<std::optional<std::string>> uploaded_id;
    // The whole content of a file that exists only in memory; replaced whole.
    Cell<std::shared_ptr<const std::vector<std::uint8_t>>> inline_content;
    Cell<std::optional<std::uint64_t>> download_size;
    // The first failure of a write, cut or commit of the local copy (see
    // FlagCell::WriteFailed): what the commit reports.
    Cell<std::optional<kit::CoreError>> write_failure;
};

// The locks of an entry held across I/O.
struct EntryLocks {
    // Serialises fetching download URLs of this entry.
    AsyncMutex download_url_lock;
    // Held while the entry is deleted, renamed or gets a new sub-folder.
    AsyncMutex operation_lock;
    // Serialises attaching the local temporary file, so that overlapping
    // first writes create one file.
    AsyncMutex local_entry_lock;
};

struct Entry::State {
    Cell<EntryAttr> attrib;
    Cell<std::optional<Entry>> parent;
    Cell<CompactHashes> hashes;
    Cell<EntryFlags> flags;
    LazyBlock<EntryExtra> extra;
    LazyBlock<EntryLocks> locks;

    // A copy of one field of the extra block; its default while the block
    // does not exist.
    template <class T>
    T read_extra(Cell<T> EntryExtra::*field) const {
        if (const EntryExtra* block = extra.find()) return (block->*field).get();
        return T{};
    }

    // Sets one field of the extra block, allocating the block.
    template <class T>
    void write_extra(Cell<T> EntryExtra::*field, T value) {
        (extra.get().*field).set(std::move(value));
    }

    // Puts one field back to its default; nothing to do without the block.
    template <class T>
    void reset_extra(Cell<T> EntryExtra::*field) {
        if (EntryExtra* block = extra.find()) (block->*field).set(T{});
    }
};

}  // namespace cloudapi::vfs::entry
