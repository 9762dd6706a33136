// What a storage reports, as API messages: the account description and the
// records of space, memberships, folder statistics, offline tasks and cloud
// events. Texts that come from clouds are mended to valid UTF-8.
#pragma once

#include <vector>

#include "vfs/provider/api.hpp"
#include "vfs/provider/types.hpp"
#include "tavrin.pb.h"

namespace cloudapi::grpc_server {

// The storage's cloud name, account user, shown user name and its three
// account flags.
tavrin::CloudAPI cloud_api_message(const vfs::provider::CloudProvider& storage);

tavrin::SpaceInfoResult space_info_message(const vfs::provider::SpaceInfo& space);

// A membership's level becomes its description when the storage gives one.
tavrin::CloudMembershipsResult cloud_memberships_message(
    const std::vector<vfs::provider::CloudMembership>& memberships);

tavrin::FileDetailProperties file_detail_properties_message(
    const vfs::provider::FileDetailProperties& properties);

// The state is mapped by name, not by number (the two orders differ).
tavrin::OfflineFileInfo offline_file_message(const vfs::provider::OfflineFile& file);

// One page of an account's offline tasks with paging figures and quota.
// Negative figures from a storage are sent as 0.
tavrin::OfflineFileListAllResult offline_file_list_all_message(const vfs::provider::OfflineFileList& list);

// The tasks and the quota of the account that holds a path.
tavrin::OfflineFileListResult offline_file_list_message(const vfs::provider::OfflineFileList& list);

tavrin::CloudEventsResult cloud_events_message(const vfs::provider::CloudEventsResult& events);

}  // namespace cloudapi::grpc_server
