// Marks a descriptor close-on-exec. The sockets of this process (the port's
// listeners and connections, the heartbeat socket) are opened by Asio
// without the flag; a program started by any path (libfuse's mount helper,
// a library's own exec) would otherwise keep them open, holding the port
// against the next serving process.
#pragma once

namespace cloudapi::platform {

void set_close_on_exec(int fd);

}  // namespace cloudapi::platform
