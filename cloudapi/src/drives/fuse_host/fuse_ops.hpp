// The FUSE low-level operations of a FuseHost: each translates one kernel
// request into the file system's callbacks and replies, at once or, for
// reads, writes and directory reads answered STATUS_PENDING, when the
// response arrives.
#pragma once

#include <cstdint>

struct fuse_lowlevel_ops;

namespace cloudapi::drives::fuse_host {

class FuseHost;
struct PendingRequest;

const fuse_lowlevel_ops& fuse_operations();

// Replies to a directory read from the `bytes` of directory entries its
// buffer received.
void reply_directory(FuseHost& host, PendingRequest& request, std::uint32_t bytes);

}  // namespace cloudapi::drives::fuse_host
