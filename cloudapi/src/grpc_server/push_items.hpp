// Push-stream items: a subscriber's reply (a broadcast notice) or a status
// update as a PushMessageItem.
#pragma once

#include <optional>

#include "vfs/fs/push_stream.hpp"
#include "transfers/status_watch.hpp"
#include "tavrin.pb.h"

namespace cloudapi::grpc_server {

using transfers::StatusUpdate;
using vfs::fs::PushReply;

// Sign-outs, file changes and mount events. Not for LostEventsReply.
tavrin::PushMessageItem push_reply_item(const PushReply& reply);

// Nothing for StatusIdle. The counts not carried by the update are read
// now.
std::optional<tavrin::PushMessageItem> status_update_item(const StatusUpdate& update);

}  // namespace cloudapi::grpc_server
