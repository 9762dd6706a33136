/*
 * Adds 115 open-platform accounts. The token call signs in and registers the resulting storage
 * before it replies, while the QR call hands a sign-in routine to the shared streaming helper,
 * which passes its events on to the client.
 */
#include "grpc_server/handlers/cloud115_open_sign_in_handlers.hpp"

#include <utility>

#include "storages/api115_open/sign_in.hpp"
#include "grpc_server/handler_support.hpp"
#include "grpc_server/qr_sign_in.hpp"
#include "tavrin.pb.h"

namespace cloudapi::grpc_server::handlers {

using accounts::QrLoginEvent;
using accounts::QrSignInRoutine;
using kit::ChannelSender;
using kit::Task;

namespace {

// A failed sign-in returns before anything is registered, and a failed registration is an error
// too. Both go through failed(), so a reply from this call always has success true.
Task<CallResult> login_oauth_115_open(CallRequest call) {
    const auto& request = request_of<tavrin::Login115OpenOAuthRequest>(call);
    auto storage = co_await storages::api115_open::sign_in_115open_with_tokens(request.access_token(), request.refresh_token(),
                                                                      request.expires_in());
    if (!storage) co_return failed(storage.error());
    auto registered = co_await register_signed_in_storage(vfs::provider::SharedProvider(std::move(*storage)));
    if (!registered) co_return failed(registered.error());
    tavrin::OperationResult result;
    result.set_success(true);
    co_return reply_with(std::move(result));
}

// The request carries no options, so its parameter is unnamed and the routine captures nothing.
Task<StreamCallResult> login_qr_code_115_open(CallRequest) {
    QrSignInRoutine routine = [](ChannelSender<QrLoginEvent> events) {
        return storages::api115_open::login_115open_qrcode(std::move(events));
    };
    co_return co_await start_qr_sign_in(std::move(routine));
}

}  // namespace

void register_cloud115_open_sign_in_handlers(Service& service) {
    service.add_unary("APILogin115OpenOAuth", login_oauth_115_open);
    service.add_server_stream("APILogin115OpenQRCode", login_qr_code_115_open);
}

}  // namespace cloudapi::grpc_server::handlers
