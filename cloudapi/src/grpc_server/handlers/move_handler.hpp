// MoveFile: entries of one folder moved into another folder by the file
// system's move, with the request's policy for names the destination holds
// already; a destination in another account gets copies made in the
// background (the sources removed afterwards when move_across_clouds).
#pragma once

#include "grpc_server/service.hpp"
#include "kit/task.hpp"

namespace cloudapi::grpc_server::handlers {

using kit::Task;

Task<CallResult> move_file(CallRequest call);

}  // namespace cloudapi::grpc_server::handlers
