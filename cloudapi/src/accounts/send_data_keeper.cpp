/*
 * Pushes the shared accounts to the account service whenever the client's upload mark is set. The
 * keeper loop calls send_data_once, which takes the upload lock, checks the mark, builds the
 * sealed list, gets a token and sends the request. A failure on the way returns with the mark
 * still set, so a later round starts again from a freshly collected list.
 */
#include "accounts/send_data_keeper.hpp"

#include <chrono>
#include <utility>

#include "accounts/held_back_sharing.hpp"
#include "accounts/registry_files.hpp"
#include "accounts/service_request.hpp"
#include "accounts/sign_in.hpp"
#include "kit/logging/logging.hpp"
#include "kit/clock.hpp"
#include "accounts/log_target.hpp"

namespace cloudapi::accounts {

using http_client::FormFields;
using http_client::HttpMethod;
using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::VoidResult;
using kit::clock;
using kit::fail;

namespace {


// The compact list of the shared accounts as the service keeps it, the
// shared records the restore held back included.
Result<std::string> upload_text(const std::string& password) {
    auto records = collect_cloudapi_configs();
    if (!records) return fail(records.error());
    std::vector<CloudAPIConfig> shared;
    for (auto& record : *records) {
        // Local-only accounts stay on this machine. The kept records are moved out of `records`,
        // which is not used again.
        if (!record.sync_to_cloud) continue;
        record.downloader_config.reset();
        shared.push_back(std::move(record));
    }
    // Has to succeed before the text is built from `shared`; on a failure nothing is uploaded.
    auto sealed = seal_login_records(shared, password, "send_data_keeper");
    if (!sealed) return fail(sealed.error());
    return service_account_list_text(shared, held_back_records());
}

}  // namespace

Task<VoidResult> send_data_once(QuilmarClient& client) {
    // Held for the whole attempt: a save that marks the registry meanwhile
    // waits and causes one more upload.
    auto guard = co_await client.upload_lock().lock();
    // Read under the lock: a caller that waited for another's successful upload finds the mark
    // cleared and returns success without sending.
    if (!client.upload_needed()) co_return VoidResult{};
    const auto password = client.get_account_password();
    if (!password) {
        TV_ERROR(kTarget, "send_data_keeper error password is none");
        co_return fail(ErrorKind::GeneralFailure, "send_data_keeper error password is none");
    }
    auto data = upload_text(*password);
    if (!data) co_return fail(data.error());
    auto token = co_await get_access_token(client);
    // Starts as success. The token, user name and request failures each overwrite it, so the
    // single log line below serves all three.
    VoidResult sent;
    if (!token) {
        sent = fail(token.error());
    } else if (const auto name = client.get_account_user_name(); !name) {
        sent = fail(ErrorKind::GeneralFailure, "send_data error username is none");
    } else {
        QuilmarRequest request;
        request.method = HttpMethod::Patch;
        request.path = "api/user/data";
        request.bearer_token = std::move(*token);
        request.form = FormFields{{"username", *name}, {"data", std::move(*data)}};
        request.form_out_of_logs = true;
        auto reply = co_await send_with_fallback(client, std::move(request));
        if (!reply) sent = fail(reply.error());
    }
    if (!sent) {
        TV_ERROR(kTarget, "send_data error: {}", sent.error().display());
        co_return sent;
    }
    TV_INFO(kTarget, "send cloudapi data to server success");
    // Cleared while the lock is still held, and after the reply has arrived.
    client.upload_needed() = false;
    co_return VoidResult{};
}

// The loop has no exit, so `client` must outlive the task.
Task<void> send_data_keeper(QuilmarClient& client) {
    using namespace std::chrono_literals;
    for (;;) {
        // The pause comes before each attempt and its length is not shortened by slow requests:
        // after an attempt of 2 s the next one starts 2.5 s after the previous start.
        co_await clock().sleep(500ms);
        (void)co_await send_data_once(client);
    }
}

}  // namespace cloudapi::accounts
