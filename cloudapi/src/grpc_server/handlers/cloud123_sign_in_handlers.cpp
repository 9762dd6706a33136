/*
 * Adds a 123pan account from OAuth tokens in one call: it signs in, finds the folder entry for the
 * new storage, and registers both with the account list. A failure at sign-in or registration is
 * returned as an error.
 */
#include "grpc_server/handlers/cloud123_sign_in_handlers.hpp"

#include <string>
#include <utility>

#include "accounts/account_registration.hpp"
#include "storages/api123/restore.hpp"
#include "vfs/fs_listing.hpp"
#include "grpc_server/handler_support.hpp"

namespace cloudapi::grpc_server::handlers {

using accounts::add_cloud_api;
using kit::Task;
using vfs::find_cloud_root_entry;

namespace {

// The tokens are tried at once: the user information names the account,
// and a failure there registers nothing.
Task<CallResult> login_123pan(CallRequest call) {
    const auto& request = request_of<tavrin::Login123panOAuthRequest>(call);
    // The request is read-only, so the tokens are copied into locals that can be moved into the
    // sign-in.
    std::string access_token = request.access_token();
    std::string refresh_token = request.refresh_token();
    const std::int64_t expires_in = request.expires_in();
    auto storage = co_await storages::api123::login_123pan(std::move(access_token), std::move(refresh_token), expires_in);
    if (!storage) co_return failed(storage.error());
    vfs::provider::SharedProvider provider = std::move(*storage);
    // Must run before the next call, which moves the provider away and needs the folder name found
    // with it.
    std::string folder = co_await find_cloud_root_entry(provider);
    auto added = co_await add_cloud_api(std::move(provider), std::move(folder), true);
    if (!added) co_return failed(added.error());
    tavrin::OperationResult result;
    result.set_success(true);
    co_return reply_with(std::move(result));
}

}  // namespace

void register_cloud123_sign_in_handlers(Service& service) {
    service.add_unary("ApiLogin123panOAuth", login_123pan);
}

}  // namespace cloudapi::grpc_server::handlers
