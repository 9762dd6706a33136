#include "grpc_server/handlers/process_handlers.hpp"

#include <chrono>
#include <memory>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/wrappers.pb.h>

#include "grpc_server/shutdown_hook.hpp"
#include "kit/globalvars.hpp"
#include "platform/sysinfo.hpp"
#include "kit/runtime.hpp"

namespace cloudapi::grpc_server::handlers {

using kit::Task;
using kit::kExitRestartNow;
using kit::main_runtime;
using kit::request_stop;
using platform::device_digest;

namespace asio = boost::asio;

namespace {

Task<CallResult> restart_service(CallRequest) {
    // The shutdown runs on a task of its own: a client that gives up on
    // the call must not cut it short half-way, with the background work
    // stopped and the process still running.
    // Start-up sets the hook before the API serves; an API served without
    // the service around it has nothing to restart.
    const auto shutdown = shutdown_hook();
    if (!shutdown) co_return std::unexpected(Status{StatusCode::Unavailable, "the service is restarting", {}});
    main_runtime().spawn(shutdown(kExitRestartNow));
    // The process ends while the call is open: no reply is ever sent.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    while (!ec) {
        timer.expires_after(std::chrono::hours(24));
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return std::unexpected(Status{StatusCode::Unavailable, "the service is restarting", {}});
}

Task<CallResult> shutdown_service(CallRequest) {
    request_stop();
    co_return CallReply{{}, std::make_unique<google::protobuf::Empty>()};
}

Task<CallResult> get_machine_id(CallRequest) {
    auto reply = std::make_unique<google::protobuf::StringValue>();
    reply->set_value(device_digest());
    co_return CallReply{{}, std::move(reply)};
}

}  // namespace

void register_process_handlers(Service& service) {
    service.add_unary("RestartService", restart_service);
    service.add_unary("ShutdownService", shutdown_service);
    service.add_unary("GetMachineId", get_machine_id);
}

}  // namespace cloudapi::grpc_server::handlers
