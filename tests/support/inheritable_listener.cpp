/*
 * Holds a loopback TCP listener whose descriptor a child process can inherit.
 */
#include "support/inheritable_listener.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace cloudapi::testing {

// Without SOCK_CLOEXEC the descriptor survives exec; the port left at zero makes the kernel pick a
// free one.
InheritableListener::InheritableListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 1) != 0) {
        throw std::runtime_error("cannot open a listening socket");
    }
}

InheritableListener::~InheritableListener() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace cloudapi::testing
