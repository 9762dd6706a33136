/*
 * Offers QR-code sign-in to a 189 account as a server stream: start_qr_sign_in runs sign_in_189,
 * which hands the progress sender to the login and returns either the signed-in storage or the
 * login's error.
 */
#include "grpc_server/handlers/cloud189_handlers.hpp"

#include <utility>

#include "storages/api189/qr_login.hpp"
#include "grpc_server/qr_sign_in.hpp"

namespace cloudapi::grpc_server::handlers {

using accounts::QrLoginEvent;
using kit::ChannelSender;
using kit::Result;
using kit::Task;
using kit::fail;

namespace {

Task<Result<vfs::provider::SharedProvider>> sign_in_189(ChannelSender<QrLoginEvent> progress) {
    auto storage = co_await storages::api189::qrcode_login_189(storages::api189::cloud189_hosts_from_environment(), std::move(progress));
    if (!storage) co_return fail(std::move(storage.error()));
    // The storage becomes a SharedProvider here, the type sign_in_189 must return to the shared QR
    // sign-in code.
    co_return vfs::provider::SharedProvider(std::move(*storage));
}

Task<StreamCallResult> login_189_qrcode(CallRequest) { co_return co_await start_qr_sign_in(sign_in_189); }

}  // namespace

void register_cloud189_handlers(Service& service) {
    service.add_server_stream("APILogin189QRCode", login_189_qrcode);
}

}  // namespace cloudapi::grpc_server::handlers
