// The data folder's own files (the device token, the sealed account
// registry, the settings) are never served over the network: an account of
// a local folder that covers the data folder would otherwise hand them to
// whoever may read a stream, a guest of the share or a holder of the
// share's password, none of whom holds the device token.
#pragma once

#include <filesystem>

namespace cloudapi::web {

// Whether the open file `fd` lies in the data folder, links resolved (the
// kernel's name for the descriptor is compared with the data folder's real
// path).
bool lies_in_data_folder(int fd);

// The same for a path already resolved (no links in it).
bool lies_in_data_folder(const std::filesystem::path& resolved);

// Whether the folder `root` (links resolved here) is the data folder or
// holds it. An account of a folder inside the data folder covers only that
// folder, whose files are the user's own.
bool covers_data_folder(const std::filesystem::path& root);

}  // namespace cloudapi::web
