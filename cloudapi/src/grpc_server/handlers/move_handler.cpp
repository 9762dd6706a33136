/*
 * Checks the paths of a move request, translates its conflict policy, and leaves the move itself
 * to move_entries. The reply only says that the call succeeded.
 */
#include "grpc_server/handlers/move_handler.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vfs/fs/move_entries.hpp"
#include "grpc_server/handler_support.hpp"
#include "vfs/virtual_file_system.hpp"

namespace cloudapi::grpc_server::handlers {

using kit::Task;
using vfs::get_file_system;
using vfs::fs::ConflictPolicy;
using vfs::fs::move_entries;

namespace {

// Absent: any clash fails the move. KeepBoth and Skip as named; every other
// value replaces.
std::optional<ConflictPolicy> conflict_policy_of(const tavrin::MoveFileRequest& request) {
    // Presence has to be tested first: an unset enum field reads as its default value, and the
    // move would then get a policy the client never chose.
    if (!request.has_conflict_policy()) return std::nullopt;
    switch (request.conflict_policy()) {
        case tavrin::MoveFileRequest::KeepBoth: return ConflictPolicy::Rename;
        case tavrin::MoveFileRequest::Skip: return ConflictPolicy::Skip;
        // Also reached by numbers this build has no name for, which proto3 enums can carry.
        default: return ConflictPolicy::Replace;
    }
}

}  // namespace

Task<CallResult> move_file(CallRequest call) {
    const auto& request = request_of<tavrin::MoveFileRequest>(call);
    std::vector<std::string> sources(request.the_file_paths().begin(),
                                     request.the_file_paths().end());
    // Every path is checked before the move begins, so a bad third source is refused while the
    // first two are still in place.
    for (const auto& source : sources) {
        if (auto checked = check_request_path(source); !checked) {
            co_return failed(std::move(checked.error()));
        }
    }
    if (auto checked = check_request_path(request.dest_path()); !checked) {
        co_return failed(std::move(checked.error()));
    }
    // An empty policy is passed on as such, and it is move_entries that fails on a clash.
    auto moved = co_await move_entries(*get_file_system(), grpc_client_process(),
                                       std::move(sources), request.dest_path(), true,
                                       request.move_across_clouds(), conflict_policy_of(request));
    if (!moved) co_return failed(std::move(moved.error()));
    co_return reply_with(operation_succeeded());
}

}  // namespace cloudapi::grpc_server::handlers
