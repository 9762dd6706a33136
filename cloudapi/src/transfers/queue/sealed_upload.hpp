// The pending upload of a file in an encrypted folder. Its record names the
// stored folder by the names the storage holds (sealed names), so that the
// next start finds the folder and uploads the sealed temporary file to its
// storage whether the folder is unlocked then or locked; the decrypted view
// is shown only when the folder is unlocked, so the file is never read as
// its ciphertext.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kit/core_error.hpp"
#include "kit/task.hpp"
#include "transfers/queue/transfer_task.hpp"
#include "transfers/queue/upload_hand_off.hpp"
#include "vfs/entry/entry.hpp"

namespace cloudapi::transfers::queue {

using kit::Result;
using kit::Task;
using vfs::entry::Entry;
using vfs::entry::EntryPtr;

// Whether the name is a sealed name (ends in ".tvcrypto").
bool is_sealed_name(std::string_view name);

// The folder's path with every component as the storage holds it: an
// unlocked folder by its stored (sealed) name, others by their names.
std::string stored_folder_path(const Entry& folder);

// stored_folder_path of the entry's folder; none without one.
std::optional<std::string> stored_folder_of_entry(const Entry& entry);

// The folder a restored upload goes into, as the tree shows it: for a
// sealed file the folder at its recorded stored path (each sealed component
// matched by the stored name of an unlocked folder, or the name of a locked
// one), else, as for every other upload (and for records kept before the
// stored path was), the folder at the record's parent path.
Task<Result<EntryPtr>> find_upload_folder(UploadHandOff& hand_off, const UploadTask& record);

// The stored folder a shown folder stands for: its stored entry when it is
// an unlocked folder's view, else the folder.
EntryPtr stored_folder_of(const EntryPtr& shown_folder);

// Shows a restored entry under its folder: a sealed one through its
// decrypted view when the folder is unlocked, not at all while the folder
// is locked (the folder lists what its storage holds); others, and a sealed
// file in a plain folder, as they are.
void show_restored_upload(UploadHandOff& hand_off, const EntryPtr& shown_folder, const EntryPtr& entry);

}  // namespace cloudapi::transfers::queue
