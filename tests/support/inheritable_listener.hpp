// A listening TCP socket on 127.0.0.1 opened the way a service's sockets
// often are: without close-on-exec, so a child started carelessly inherits
// it. Tests of child processes look for it in the child's descriptors.
#pragma once

namespace cloudapi::testing {

class InheritableListener {
public:
    InheritableListener();
    ~InheritableListener();
    InheritableListener(const InheritableListener&) = delete;
    InheritableListener& operator=(const InheritableListener&) = delete;

    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

}  // namespace cloudapi::testing
