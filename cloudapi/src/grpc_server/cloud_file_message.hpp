// One file or folder of the virtual tree as API clients see it: the
// entry's own attributes, its storage account and the capability flags a
// client uses to decide which actions to offer. Listings, searches,
// look-ups, folder creation and change notices all build it here, so a file
// looks the same whichever way it arrives.
#pragma once

#include "vfs/entry/entry.hpp"
#include "tavrin.pb.h"

namespace cloudapi::grpc_server {

using vfs::entry::Entry;

// Reads every cell afresh (no snapshot across cells) and asks the entry's
// storage for its flags; folders also read their own listing lifetime from
// the file-properties store. Never fails and never touches the network
// (a local-folder file's size is read from the disk). Texts that come from
// storages are mended to valid UTF-8.
tavrin::CloudFile entry_to_cloud_file(const Entry& entry);

}  // namespace cloudapi::grpc_server
