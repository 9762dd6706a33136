/*
 * Answers the sign-in calls for 115 web cookies and QR codes. The cookie call replies directly
 * with the error text from the import, and the QR call streams the events of its routine.
 */
#include "grpc_server/handlers/cloud115_sign_in_handlers.hpp"

#include <utility>

#include "storages/api115/sign_in.hpp"
#include "grpc_server/handler_support.hpp"
#include "grpc_server/qr_sign_in.hpp"
#include "settings/system_settings.hpp"
#include "tavrin.pb.h"

namespace cloudapi::grpc_server::handlers {

using accounts::QrLoginEvent;
using accounts::QrSignInRoutine;
using kit::ChannelSender;
using kit::CoreError;
using kit::Task;
using settings::get_system_settings;

namespace {

// Every outcome is a reply: success false with the error's display text.
Task<CallResult> login_edit_this_cookie(CallRequest call) {
    const auto& request = request_of<tavrin::Login115EditthiscookieRequest>(call);
    // The import returns an error value and not a result that might hold a storage, so there is no
    // success branch to handle.
    const CoreError error =
        storages::api115::import_edit_this_cookie(request.edit_thiscookie_string(), storages::api115::configured_cloud115_cipher());
    tavrin::OperationResult result;
    result.set_success(false);
    result.set_error_message(error.display());
    co_return reply_with(std::move(result));
}

Task<StreamCallResult> login_qr_code_115(CallRequest call) {
    const auto& request = request_of<tavrin::Login115QrCodeRequest>(call);
    // Presence decides, not content: a platform string that is set but empty is used as sent, and
    // only a missing one falls back to the configured default.
    std::string platform = request.has_platform_string() ? request.platform_string()
                                                         : get_system_settings().default_115_client_platform_string;
    // The string moves into the closure, so the routine owns it and does not rely on the request.
    QrSignInRoutine routine = [platform = std::move(platform)](ChannelSender<QrLoginEvent> events) {
        return storages::api115::qrcode_login_115(platform, std::move(events));
    };
    co_return co_await start_qr_sign_in(std::move(routine));
}

}  // namespace

void register_cloud115_sign_in_handlers(Service& service) {
    service.add_unary("APILogin115Editthiscookie", login_edit_this_cookie);
    service.add_server_stream("APILogin115QRCode", login_qr_code_115);
}

}  // namespace cloudapi::grpc_server::handlers
