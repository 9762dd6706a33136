// Dropping the part upload an Aliyun Drive entry keeps: the entry's cell and
// the queue's stored record of its task both, or the next start would
// restore the dead upload and spend an attempt on it.
#pragma once

#include "vfs/entry/entry.hpp"

namespace cloudapi::storages::aliyundrive_open {

using vfs::entry::Entry;

void drop_upload_state(const Entry& entry);

}  // namespace cloudapi::storages::aliyundrive_open
