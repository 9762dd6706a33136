// Bringing the file tree, the directory cache and the upload queue in step
// with what other clients of a 115 web account did: each file activity
// becomes a create, move, rename or delete through the file system's change
// bookkeeping, exactly as a local change would. A 115 id becomes a path only
// through the directory cache's database; an id it has not recorded cannot
// be placed and its event is skipped. Nothing is sent to the cloud except
// the listings that placing an entry may need.
#pragma once

#include <string>
#include <vector>

#include "storages/api115/events/life_records.hpp"
#include "vfs/provider/types.hpp"
#include "vfs/entry/entry.hpp"
#include "kit/task.hpp"

namespace cloudapi::storages::api115::events {

using kit::Task;
using vfs::entry::Entry;
using vfs::entry::EntryPtr;
using vfs::provider::CloudEventsResult;

// Applies the activities in time order (stably by their update_time, the
// items of one in list order), so that a file created and then deleted is
// gone and a folder created before a file in it holds the file. Items whose
// name is not one safe path component are skipped. Never fails; the counts
// of created, deleted and renamed (moves included).
Task<CloudEventsResult> apply_cloud_events(std::string api_name, std::string api_user,
                                           std::vector<LifeItemFileList> events);

// The entry an activity item describes, placed under `folder` and made for
// the folder's storage.
EntryPtr life_item_to_entry(const LifeItemFile& item, const Entry& folder);

}  // namespace cloudapi::storages::api115::events
