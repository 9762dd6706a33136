// The operation a dispatcher thread is serving: its response record (for
// requests that may complete asynchronously) and the requesting process.
#pragma once

#include <cstdint>

#include "drives/fuse_host/records.hpp"

namespace cloudapi::drives::fuse_host {

class OperationScope {
public:
    OperationScope(std::uint32_t process_id, TransactRsp* response);
    OperationScope(const OperationScope&) = delete;
    OperationScope& operator=(const OperationScope&) = delete;
    ~OperationScope();

    static OperationContext* current();
    static std::uint32_t process_id();

private:
    OperationContext context_;
    OperationContext* saved_context_;
    std::uint32_t saved_pid_;
};

}  // namespace cloudapi::drives::fuse_host
