/*
 * Answers the self-update calls by driving the one client that updates::update_client() returns
 * and turning each outcome into a reply or a failed result. Checking, downloading and installing
 * are separate steps that meet in that client: what a check finds is read back through
 * latest_update(), by the check itself and by later queries. The handlers that install first
 * download the latest update or have the caller's folder checked, and each handler stops at its
 * first failed step.
 */
#include "grpc_server/handlers/update_handlers.hpp"

#include <google/protobuf/empty.pb.h>

#include "grpc_server/handler_support.hpp"
#include "updates/update_client.hpp"
#include "updates/update_download.hpp"
#include "updates/update_install.hpp"

namespace cloudapi::grpc_server::handlers {

using kit::Task;

namespace {

// Builds the reply from latest_update() alone, without running a check. When no update is known
// the message keeps its protobuf defaults: has_update false and both texts empty.
tavrin::UpdateCheckResult stored_check() {
    tavrin::UpdateCheckResult reply;
    if (const auto latest = updates::update_client().latest_update()) {
        reply.set_has_update(true);
        reply.set_new_version(latest->version);
        reply.set_description(latest->description.value_or(""));
    }
    return reply;
}

Task<CallResult> has_update(CallRequest) { co_return reply_with(stored_check()); }

Task<CallResult> check_update(CallRequest) {
    // Only success or failure is taken from the check; the reply is read back from the client, so
    // it has the same form as the one HasUpdate gives.
    auto checked = co_await updates::check_for_update(updates::update_client());
    if (!checked) co_return failed(checked.error());
    co_return reply_with(stored_check());
}

Task<CallResult> download_update(CallRequest) {
    auto downloaded = co_await updates::download_latest_update(updates::update_client());
    if (!downloaded) co_return failed(downloaded.error());
    co_return reply_with(google::protobuf::Empty());
}

// Installs at once, without waiting for open files to close.
Task<CallResult> update_system(CallRequest) {
    auto& client = updates::update_client();
    auto downloaded = co_await updates::download_latest_update(client);
    if (!downloaded) co_return failed(downloaded.error());
    auto installed = co_await updates::install_update(client, client.update_dir());
    if (!installed) co_return failed(installed.error());
    co_return reply_with(google::protobuf::Empty());
}

// Installs from a folder of downloaded packages, which must lie in the
// updates folder: any other folder's programs are not the caller's to run.
Task<CallResult> test_update(CallRequest call) {
    const auto& request = request_of<tavrin::FileRequest>(call);
    auto& client = updates::update_client();
    // The path comes from the request, so the folder that passed the check, not the raw path, is
    // handed to the installer.
    auto folder = updates::checked_install_folder(client, request.path());
    if (!folder) co_return failed(folder.error());
    auto installed = co_await updates::install_update(client, std::move(*folder));
    if (!installed) co_return failed(installed.error());
    co_return reply_with(google::protobuf::Empty());
}

}  // namespace

void register_update_handlers(Service& service) {
    service.add_unary("HasUpdate", has_update);
    service.add_unary("CheckUpdate", check_update);
    service.add_unary("DownloadUpdate", download_update);
    service.add_unary("UpdateSystem", update_system);
    service.add_unary("TestUpdate", test_update);
}

}  // namespace cloudapi::grpc_server::handlers
