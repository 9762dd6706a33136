#include "platform/parent_death.hpp"

#include <cerrno>
#include <csignal>

#include <sys/prctl.h>
#include <unistd.h>

namespace cloudapi::platform {

bool end_with_parent(std::optional<pid_t> supervisor) {
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
        return true;
    }
    if (!supervisor || *supervisor <= 0 || ::getppid() == *supervisor) {
        return true;
    }
    // Not our parent: either started by hand with some id, or the
    // supervisor died before the request above and we were handed to
    // another parent. Only a supervisor that no longer exists means the
    // latter.
    return ::kill(*supervisor, 0) == 0 || errno != ESRCH;
}

}  // namespace cloudapi::platform
