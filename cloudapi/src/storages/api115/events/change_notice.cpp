/*
 * Posts an account's change notice and reads the JSON answer into a typed result. After an
 * optional wait the sender builds the address, posts the form and passes the reply text to the
 * reader; a failure in any of these steps ends it with that error. An answer that is readable but
 * reports a false state is only logged, so the caller still gets success.
 */
#include "storages/api115/events/change_notice.hpp"

#include <utility>

#include "storages/api115/request.hpp"
#include "settings/deployment_urls.hpp"
#include "storages/api115_common/record_reader.hpp"
#include "kit/logging/logging.hpp"
#include "storages/api115/log_target.hpp"

namespace cloudapi::storages::api115::events {

using http_client::FormFields;
using http_client::HttpMethod;
using kit::Clock;
using kit::ErrorKind;
using kit::OrderedJson;
using kit::Result;
using kit::Task;
using kit::VoidResult;
using kit::clock;
using kit::fail;
using kit::make_error;
using kit::read_required;
using kit::read_value;
using settings::DeploymentUrl;
using settings::deployment_address;

namespace {


Result<BehaviorNotifyResult> read_notify(const OrderedJson& value) {
    if (!value.is_object()) return fail(make_error(ErrorKind::JsonError, "BehaviorNotifyResult: expected an object"));
    BehaviorNotifyResult result;
    TV_READ_MEMBER(result.state, read_required<bool>(value, "state"));
    const bool snake = value.contains("err_code");
    const bool camel = value.contains("errCode");
    // Both spellings name one field: given twice, it is a duplicate.
    if (snake == camel) return fail(make_error(ErrorKind::JsonError, "BehaviorNotifyResult: err_code"));
    // Exactly one spelling is present here: the check above refuses both together and also
    // neither, as false equals false. So at() finds its key.
    TV_READ_MEMBER(result.err_code, read_value<std::int32_t>(value.at(snake ? "err_code" : "errCode"), "err_code"));
    TV_READ_MEMBER(result.message, read_required<std::string>(value, "message"));
    return result;
}

}  // namespace

Result<BehaviorNotifyResult> read_behavior_notify_result(std::string_view text) {
    return api115_common::read_reply_text(text, read_notify);
}

// The context is taken by value so that it lives in the coroutine through the wait, even if the
// account object that started it is gone.
Task<VoidResult> send_file_change_notify_to_server(EventContext context, Clock::Duration delay) {
    // A zero or negative delay sends at once, without a sleep.
    if (delay > Clock::Duration::zero()) co_await clock().sleep(delay);
    FormFields form{{"api_method", "get_my_q"}};
    FormFields no_query;
    auto url = deployment_address(DeploymentUrl::Cloud115Notice, "/api/q_api_home.php");
    if (!url) co_return std::unexpected(url.error());
    auto reply = co_await request_with_log_115(context.client->get(), HttpMethod::Post, std::move(*url),
                                               context.cookie_string,
                                               context.user_agent->get(), std::move(no_query), std::move(form),
                                               context.throttle_for_rest);
    if (!reply) co_return std::unexpected(reply.error());
    auto result = read_behavior_notify_result(*reply);
    if (!result) co_return std::unexpected(result.error());
    // The state decides only how the answer is logged; err_code has to be readable but is not
    // reported.
    if (result->state) {
        TV_INFO(kTarget, "115 {} send_file_change_notify_to_server success", context.uid);
    } else {
        TV_ERROR(kTarget, "115 {} send_file_change_notify_to_server error: {}", context.uid, result->message);
    }
    co_return VoidResult();
}

}  // namespace cloudapi::storages::api115::events
