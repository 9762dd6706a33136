/*
 * Adds the close-on-exec flag while keeping a descriptor's other flags; a failing fcntl is not
 * reported.
 */
#include "platform/close_on_exec.hpp"

#include <fcntl.h>

namespace cloudapi::platform {

void set_close_on_exec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace cloudapi::platform
