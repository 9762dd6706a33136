#include "support/reserved_ports.hpp"

#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cloudapi::testing {

namespace {

// One byte of this file per port: a test process holds a lock on the byte
// of each port it was given until it ends (the kernel drops the locks of a
// process that dies), whichever folder its own temporary files go to.
constexpr const char* kReservationFiles[] = {"/run/lock/tavrin-test-ports", "/tmp/tavrin-test-ports"};

// Where the pool starts; the service's default ports (19798, 19799) lie
// below it, so a service started by hand beside the tests keeps them.
constexpr std::uint16_t kPoolStart = 20000;

struct PortPool {
    std::uint16_t first = 0;
    std::uint16_t last = 0;
};

// The ports the kernel never numbers a socket with by itself: those below
// its local port range (outgoing connections, bind to port 0), or, where
// that range starts too low, those above it.
PortPool pool_outside_local_range() {
    unsigned low = 32768;
    unsigned high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    if (low > kPoolStart + 1000u) return {kPoolStart, static_cast<std::uint16_t>(low - 1)};
    if (high < 65535u - 1000u) return {static_cast<std::uint16_t>(high + 1), 65535};
    throw std::runtime_error("no ports outside the kernel's local port range");
}

int open_reservations() {
    for (const char* path : kReservationFiles) {
        int fd = ::open(path, O_RDWR | O_CLOEXEC);
        if (fd < 0) fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) continue;
        // Test processes of other users share it too.
        (void)::fchmod(fd, 0666);
        return fd;
    }
    throw std::runtime_error("cannot open a port reservation file");
}

// Locks the port's byte for the open file description (not the process:
// no close elsewhere in the process drops it); false when another test
// process holds it.
bool reserve(int file, std::uint16_t port) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = port;
    lock.l_len = 1;
    return ::fcntl(file, F_OFD_SETLK, &lock) == 0;
}

// Whether a listener could bind the wildcard address of `family` on `port`
// now: without SO_REUSEADDR, so even a connection still closing on it
// makes the port unfit.
bool bindable(int family, std::uint16_t port) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int rc;
    if (family == AF_INET6) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_addr = in6addr_any;
        addr.sin6_port = htons(port);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(port);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    ::close(fd);
    return rc == 0;
}

class PortReservations {
public:
    PortReservations() : pool_(pool_outside_local_range()), file_(open_reservations()) {
        // Processes started together begin at different places of the pool,
        // so they seldom try the same byte.
        const unsigned size = static_cast<unsigned>(pool_.last - pool_.first) + 1;
        next_ = static_cast<unsigned>(::getpid()) * 193u % size;
    }

    std::uint16_t take() {
        std::lock_guard<std::mutex> hold(mutex_);
        // A child made by fork shares the parent's open file description,
        // and with it the parent's locks: its own reservations need a file
        // description of its own, which the parent's locks then exclude.
        if (::getpid() != owner_) {
            file_ = open_reservations();
            owner_ = ::getpid();
        }
        const unsigned size = static_cast<unsigned>(pool_.last - pool_.first) + 1;
        for (unsigned tried = 0; tried < size; ++tried) {
            const auto port = static_cast<std::uint16_t>(pool_.first + next_);
            next_ = (next_ + 1) % size;
            if (given_.contains(port) || !reserve(file_, port)) continue;
            // Reserved from now on, also when something outside the tests
            // holds it: it is never tried again.
            given_.insert(port);
            if (bindable(AF_INET, port) && bindable(AF_INET6, port)) return port;
        }
        throw std::runtime_error("no free port");
    }

private:
    std::mutex mutex_;
    PortPool pool_;
    int file_;
    pid_t owner_ = ::getpid();
    unsigned next_ = 0;
    std::set<std::uint16_t> given_;
};

}  // namespace

std::uint16_t free_tcp_port() {
    static PortReservations reservations;
    return reservations.take();
}

}  // namespace cloudapi::testing
