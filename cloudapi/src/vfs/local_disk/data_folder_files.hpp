// The data folder's own files (the device token, the sealed account
// registry, the settings) are never reached through a local-folder account
// that covers the data folder: the drive, the share, the API and the
// streams would otherwise hand them to whoever may read or write there,
// none of whom needs to hold the device token.
#pragma once

#include <filesystem>

namespace cloudapi::vfs::local_disk {

// The data folder with its links resolved (as given when it cannot be).
std::filesystem::path real_data_folder();

// Whether the open file `fd` lies in the data folder, links resolved (the
// kernel's name for the descriptor is compared with the data folder's real
// path).
bool lies_in_data_folder(int fd);

// The same for a path already resolved (no links in it).
bool lies_in_data_folder(const std::filesystem::path& resolved);
// The same against the data folder's real path `data`, taken once for many.
bool lies_in_data_folder(const std::filesystem::path& resolved, const std::filesystem::path& data);

// Whether the folder `root` (links resolved here) is the data folder or
// holds it. An account of a folder inside the data folder covers only that
// folder, whose files are the user's own.
bool covers_data_folder(const std::filesystem::path& root);

}  // namespace cloudapi::vfs::local_disk
