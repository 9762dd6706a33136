/*
 * Keeps the current operation in thread-local variables; each scope saves the previous values and
 * puts them back, so nested scopes must end in reverse order on their own thread.
 */
#include "drives/fuse_host/operation_scope.hpp"

namespace cloudapi::drives::fuse_host {

namespace {
thread_local OperationContext* t_context = nullptr;
thread_local std::uint32_t t_pid = 0;
}  // namespace

OperationScope::OperationScope(std::uint32_t process_id, TransactRsp* response)
    : context_{response}, saved_context_(t_context), saved_pid_(t_pid) {
    t_context = &context_;
    t_pid = process_id;
}

OperationScope::~OperationScope() {
    t_context = saved_context_;
    t_pid = saved_pid_;
}

// Null while no scope is open on this thread.
OperationContext* OperationScope::current() { return t_context; }

std::uint32_t OperationScope::process_id() { return t_pid; }

}  // namespace cloudapi::drives::fuse_host
