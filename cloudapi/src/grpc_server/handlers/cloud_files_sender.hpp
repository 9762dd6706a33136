// The producer of the listing and search reply streams: the entries become
// file messages, sent in batches of 100 per reply item.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "vfs/entry/entry.hpp"
#include "grpc_server/service.hpp"
#include "kit/task.hpp"

namespace cloudapi::grpc_server::handlers {

using kit::Task;
using vfs::entry::EntryPtr;

inline constexpr std::size_t kCloudFilesPerReply = 100;

// Sends the batches in order, each made from its entries only once the one
// before it has been taken: a client that reads slowly holds one batch of a
// large listing, not all of it. A client that has gone ends the sending with one error
// line "<stream_name> stream send error:SendError { .. }"; the remaining
// batches are dropped. No entries, no reply item.
Task<void> send_cloud_files(std::vector<EntryPtr> entries, StreamSender sender,
                            std::string stream_name);

}  // namespace cloudapi::grpc_server::handlers
