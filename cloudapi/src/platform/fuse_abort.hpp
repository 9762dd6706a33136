// Aborting a FUSE connection: every request the kernel is waiting on for
// it ends at once (ECONNABORTED; later ones get ENOTCONN), so no program
// stays blocked on a mount whose file system no longer answers.
#pragma once

namespace cloudapi::platform {

// Writes to the connection's "abort" file of the FUSE control file system.
// Where that file system is not mounted at /sys/fs/fuse/connections, it is
// mounted for the write only, in a mount namespace of a short-lived thread
// of its own, so that nothing changes for the rest of the system. Whether
// the connection was aborted (0 is no connection).
bool abort_fuse_connection(unsigned long connection);

}  // namespace cloudapi::platform
