// Mount points as API messages: the request `MountOption` becomes the
// record `MountOptions`, and a record is listed as a `MountPoint`.
#pragma once

#include <string>

#include "settings/config.hpp"
#include "tavrin.pb.h"

namespace cloudapi::grpc_server {

using settings::MountOptions;

// Field by field, nothing validated and no default filled in.
MountOptions mount_options_from_message(const tavrin::MountOption& message);

// Texts mended to valid UTF-8; `is_mounted` is field 9, the name field 10
// and the reason of the last failed mount field 11.
tavrin::MountPoint mount_point_message(const MountOptions& options, bool is_mounted,
                                      const std::string& fail_reason = {});

}  // namespace cloudapi::grpc_server
