/*
 * Answers calls about the signed-in user by asking the account service and converting what it
 * sends back. The two device calls share send_path_as_user, which insists on a signed-in client,
 * obtains an access token and sends a GET; the user's record comes through get_user_info instead.
 * Only the device list is parsed here: the record is handed on as text.
 */
#include "grpc_server/handlers/user_device_handlers.hpp"

#include <google/protobuf/wrappers.pb.h>

#include <string>
#include <utility>

#include "accounts/account_status.hpp"
#include "accounts/service_request.hpp"
#include "accounts/sign_in.hpp"
#include "grpc_server/handler_support.hpp"
#include "grpc_server/online_devices.hpp"

namespace cloudapi::grpc_server::handlers {

using accounts::QuilmarRequest;
using accounts::encode_path_segment;
using accounts::get_access_token;
using accounts::get_user_info;
using accounts::quilmar_client;
using accounts::send_with_fallback;
using http_client::HttpMethod;
using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::fail;

namespace {

Task<CallResult> get_user_data(CallRequest) {
    auto text = co_await get_user_info(quilmar_client());
    if (!text) co_return failed(text.error());
    google::protobuf::StringValue reply;
    reply.set_value(std::move(*text));
    co_return reply_with(std::move(reply));
}

// A request to the account service on behalf of the signed-in user: its
// answer text.
Task<Result<std::string>> send_path_as_user(std::string path) {
    auto& client = quilmar_client();
    // Tested before the token is fetched, so a signed-out client gets PermissionDenied and
    // get_access_token is not run.
    if (!client.is_logged_in()) co_return fail(ErrorKind::PermissionDenied, "not logged in");
    auto token = co_await get_access_token(client);
    if (!token) co_return fail(token.error());
    // The path goes into the request as given, so a caller must encode whatever it splices in, as
    // kickout_device does. Path and token are moved from here and must not be used afterwards.
    QuilmarRequest request{HttpMethod::Get, std::move(path), std::move(*token), std::nullopt, false};
    co_return co_await send_with_fallback(client, std::move(request));
}

Task<CallResult> get_online_devices(CallRequest) {
    auto text = co_await send_path_as_user("api/user/get_device_list");
    if (!text) co_return failed(text.error());
    // An answer that is not a device list fails the whole call; an empty list is a success and
    // gives a reply without devices.
    auto devices = parse_online_devices(*text);
    if (!devices) co_return failed(devices.error());
    tavrin::DevicesResult reply;
    for (const auto& device : *devices) *reply.add_devices() = device_info_message(device);
    co_return reply_with(std::move(reply));
}

Task<CallResult> kickout_device(CallRequest call) {
    const auto& request = request_of<tavrin::DeviceRequest>(call);
    // The id is one path segment: a "/" or "?" in it must not reach another
    // request of the service.
    auto sent = co_await send_path_as_user("api/user/exit_device/" + encode_path_segment(request.device_id()));
    // Only the success of the request counts: the service's answer text is not looked at, and the
    // client gets an empty message.
    if (!sent) co_return failed(sent.error());
    co_return reply_with(google::protobuf::Empty());
}

}  // namespace

void register_user_device_handlers(Service& service) {
    service.add_unary("GetTavrin1UserData", get_user_data);
    service.add_unary("GetOnlineDevices", get_online_devices);
    service.add_unary("KickoutDevice", kickout_device);
}

}  // namespace cloudapi::grpc_server::handlers
