/*
 * Adds Aliyun Drive accounts from tokens, from a code or through a QR-code stream. The two unary
 * calls obtain a storage from the sign-in functions and pass the result to register_storage, which
 * adds it only if the sign-in succeeded. The QR call instead wraps its sign-in in a routine that
 * reports through an event channel. All three share one immutable set of endpoints, kept alive by
 * shared pointers.
 */
#include "grpc_server/handlers/aliyundrive_sign_in_handlers.hpp"

#include <memory>
#include <utility>

#include "storages/aliyundrive_open/sign_in.hpp"
#include "grpc_server/handler_support.hpp"
#include "grpc_server/qr_sign_in.hpp"
#include "tavrin.pb.h"

namespace cloudapi::grpc_server::handlers {

using accounts::QrLoginEvent;
using accounts::QrSignInRoutine;
using kit::ChannelSender;
using kit::Result;
using kit::Task;
using kit::VoidResult;
using kit::fail;

namespace {

using Endpoints = std::shared_ptr<const storages::aliyundrive_open::AliyunDriveEndpoints>;

// Turns an outcome into a reply: success is true for a value, and for an error it is false with
// the error's display text.
tavrin::OperationResult operation_result(const VoidResult& outcome) {
    tavrin::OperationResult result;
    result.set_success(outcome.has_value());
    if (!outcome) result.set_error_message(outcome.error().display());
    return result;
}

// Takes the sign-in result whole, error included, so callers need a single check: a failed sign-in
// comes back as the same kind of error as a failed registration.
Task<VoidResult> register_storage(Result<std::shared_ptr<storages::aliyundrive_open::AliyunDriveOpenAPI>> storage) {
    if (!storage) co_return fail(std::move(storage.error()));
    co_return co_await register_signed_in_storage(vfs::provider::SharedProvider(std::move(*storage)));
}

Task<CallResult> login_oauth(Endpoints endpoints, CallRequest call) {
    const auto& request = request_of<tavrin::LoginAliyundriveOAuthRequest>(call);
    auto storage = co_await storages::aliyundrive_open::aliyundrive_sign_in_with_tokens(request.access_token(), request.refresh_token(),
                                                                 request.expires_in(), *endpoints);
    auto registered = co_await register_storage(std::move(storage));
    // Errors leave through failed() here, so the reply below is reached only with success. The
    // refresh-token call puts its errors inside the reply instead.
    if (!registered) co_return failed(registered.error());
    co_return reply_with(operation_result(registered));
}

Task<CallResult> login_refresh_token(Endpoints endpoints, CallRequest call) {
    const auto& request = request_of<tavrin::LoginAliyundriveRefreshtokenRequest>(call);
    // Only the open API is served by this method; a request without the flag ends before any
    // sign-in is tried.
    if (!request.use_open_api()) co_return std::unexpected(Status{StatusCode::Unimplemented, "not implemented", {}});
    // The request's refresh_token field is used as the code to exchange, not as a token.
    auto storage = co_await storages::aliyundrive_open::aliyundrive_sign_in_with_code(request.refresh_token(), *endpoints);
    auto registered = co_await register_storage(std::move(storage));
    co_return reply_with(operation_result(registered));
}

Task<StreamCallResult> login_qr_code(Endpoints endpoints, CallRequest call) {
    const bool use_open_api = request_of<tavrin::LoginAliyundriveQrCodeRequest>(call).use_open_api();
    // The routine is handed on to start_qr_sign_in, so it captures its own copies: the flag by
    // value and a shared pointer that keeps the endpoints alive. It holds no reference to the
    // request.
    QrSignInRoutine routine = [endpoints, use_open_api](ChannelSender<QrLoginEvent> events) {
        return storages::aliyundrive_open::aliyundrive_qrcode_login(std::move(events), use_open_api, *endpoints);
    };
    co_return co_await start_qr_sign_in(std::move(routine));
}

}  // namespace

void register_aliyundrive_sign_in_handlers(Service& service, storages::aliyundrive_open::AliyunDriveEndpoints endpoints) {
    // Each lambda below copies this pointer into the coroutine's by-value parameter, so a call in
    // progress holds its own reference to the endpoints across its awaits.
    auto shared = std::make_shared<const storages::aliyundrive_open::AliyunDriveEndpoints>(std::move(endpoints));
    service.add_unary("APILoginAliyundriveOAuth",
                      [shared](CallRequest call) { return login_oauth(shared, std::move(call)); });
    service.add_unary("APILoginAliyundriveRefreshtoken",
                      [shared](CallRequest call) { return login_refresh_token(shared, std::move(call)); });
    service.add_server_stream("APILoginAliyunDriveQRCode",
                              [shared](CallRequest call) { return login_qr_code(shared, std::move(call)); });
}

}  // namespace cloudapi::grpc_server::handlers
