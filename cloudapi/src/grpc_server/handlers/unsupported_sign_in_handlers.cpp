#include "grpc_server/handlers/unsupported_sign_in_handlers.hpp"

#include <array>
#include <string_view>

#include "storages/unsupported/unsupported_accounts.hpp"
#include "grpc_server/handler_support.hpp"

namespace cloudapi::grpc_server::handlers {

using kit::Task;

namespace {

struct RefusedSignIn {
    std::string_view method;
    std::string_view storage;
};

// Methods whose failures are statuses: Unsupported maps to status 12.
constexpr std::array kStatusMethods{
    RefusedSignIn{"APILoginBaiduPanOAuth", storages::unsupported::kBaiduPanName},
    RefusedSignIn{"APILoginOneDriveOAuth", storages::unsupported::kOneDriveName},
    RefusedSignIn{"ApiLoginGoogleDriveOAuth", storages::unsupported::kGoogleDriveName},
    RefusedSignIn{"ApiLoginXunleiOAuth", storages::unsupported::kXunleiName},
    RefusedSignIn{"ApiLoginXunleiOpenOAuth", storages::unsupported::kXunleiOpenName},
};

// This method answers its failures inside the reply instead.
constexpr RefusedSignIn kReplyMethod{"ApiLoginGoogleDriveRefreshToken", storages::unsupported::kGoogleDriveName};

// The refusal is taken by value into the coroutine's frame, so that it
// never depends on the registered function object staying alive.
Task<CallResult> refuse_with_status(RefusedSignIn refused) {
    co_return failed(storages::unsupported::unsupported_sign_in_error(refused.method, refused.storage));
}

Task<CallResult> refuse_in_reply(RefusedSignIn refused) {
    tavrin::OperationResult result;
    result.set_success(false);
    result.set_error_message(storages::unsupported::unsupported_sign_in_error(refused.method, refused.storage).display());
    co_return reply_with(std::move(result));
}

}  // namespace

void register_unsupported_sign_in_handlers(Service& service) {
    for (const auto& refused : kStatusMethods) {
        service.add_unary(std::string(refused.method),
                          [refused](CallRequest) { return refuse_with_status(refused); });
    }
    service.add_unary(std::string(kReplyMethod.method),
                      [](CallRequest) { return refuse_in_reply(kReplyMethod); });
}

}  // namespace cloudapi::grpc_server::handlers
