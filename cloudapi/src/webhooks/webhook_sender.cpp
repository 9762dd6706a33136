/*
 * Takes queued webhook requests one at a time, fills in their templates and sends them.
 * run_webhook_sender drives the loop; send_one checks the headers, merges the global and the
 * event's own variables, renders URL and body and hands the result to the redirect-following send.
 * A body that parses as JSON is normally filled by member name with its arrays repeated per event,
 * other bodies by plain placeholder replacement. wait_webhook_queue gives requests still under way
 * a bounded time and reports what the manager counts as left.
 */
#include "webhooks/webhook_sender.hpp"

#include <chrono>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "accounts/quilmar_client.hpp"
#include "kit/globalvars.hpp"
#include "http_client/http_client.hpp"
#include "http_client/redact.hpp"
#include "kit/logging/logging.hpp"
#include "kit/nesting_depth.hpp"
#include "settings/system_settings.hpp"
#include "webhooks/webhook_manager.hpp"
#include "webhooks/webhook_redirects.hpp"
#include "webhooks/log_target.hpp"

namespace cloudapi::webhooks {

using accounts::quilmar_client;
using http_client::HttpHeaders;
using kit::ChannelReceiver;
using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::VoidResult;
using kit::fail;
using kit::get_version;
using kit::http_reason_phrase;
using kit::json_nesting_beyond;
using settings::get_system_settings;

namespace {


bool is_token_char(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    // Setting bit 0x20 folds capitals onto small letters, such as 'A' (0x41) onto 'a' (0x61).
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    for (const char c : name) {
        if (!is_token_char(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// Visible characters, blanks, tabs and bytes from 0x80 up; never a line
// break, which would let a value start a header or a request of its own.
bool valid_header_value(std::string_view value) {
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\t') continue;
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

Result<HttpHeaders> request_headers(const std::map<std::string, std::string>& headers) {
    HttpHeaders out;
    for (const auto& [name, value] : headers) {
        // One bad name or value fails the whole request before anything is sent.
        if (!valid_header_name(name)) return fail(ErrorKind::InvalidData, "invalid header name " + name);
        // The value of a header such as Authorization is a secret: masked.
        if (!valid_header_value(value)) {
            const std::string shown = http_client::is_secret_name(name) ? std::string(http_client::kRedacted)
                                                                        : http_client::redact_text(value);
            return fail(ErrorKind::InvalidData, "invalid header value " + shown);
        }
        out.set(name, value);
    }
    return out;
}

Task<VoidResult> send_one(WebhookEvent& event) {
    // event_time was set at queueing, so the two differ by the time spent in the queue.
    event.variables.insert_or_assign("send_time", unix_seconds_text());
    auto headers = request_headers(event.headers);
    if (!headers) co_return fail(std::move(headers.error()));
    Variables variables = webhook_global_variables();
    variables.insert_or_assign("event_category", event.event_category);
    variables.insert_or_assign("event_name", event.event_name);
    // Inserted last, so the event's own values win over global ones of the same name.
    for (const auto& [name, value] : event.variables) variables.insert_or_assign(name, value);

    const std::string url = render_template(event.url, variables);
    WebhookRequest request;
    request.is_post = event.is_post;
    request.url = url;
    request.headers = std::move(*headers);
    if (event.is_post) request.body = render_body(event.body, variables, event.data);
    auto response = co_await send_webhook_request(std::move(request));
    if (!response) co_return fail(std::move(response.error()));
    // A rendered address may carry a token in its query: texts show it without.
    const std::string shown_url = http_client::address_without_query(url);
    if (!response->is_success()) {
        co_return fail(ErrorKind::InvalidData,
                       "Webhook " + shown_url + " failed with status code " + std::to_string(response->status()) +
                           " " + http_reason_phrase(response->status()));
    }
    TV_DEBUG(kTarget, "Webhook {} sent successfully", shown_url);
    TV_DEBUG(kTarget, "Webhook {} sent successfully", http_client::address_without_query(event.url));
    co_return VoidResult{};
}

// Estimates a size as a flat cost per value plus the bytes of strings and member names: {"a":"xy"}
// comes to two flat costs plus 3.
std::size_t rendered_size(const nlohmann::json& value) {
    std::size_t size = kRenderedValueCost;
    if (value.is_string()) size += value.get_ref<const std::string&>().size();
    if (value.is_object()) {
        for (const auto& [name, member] : value.items()) size += name.size() + rendered_size(member);
    } else if (value.is_array()) {
        for (const auto& element : value) size += rendered_size(element);
    }
    return size;
}

}  // namespace

// Fills value in place. A member whose name is a variable gets that variable's text whatever it
// held before; placeholders inside JSON strings are not looked at. For a created and a deleted
// file, {"event_name":"","items":[{"action":""}]} becomes
// {"event_name":"notify","items":[{"action":"create"},{"action":"delete"}]}. False means the
// budget ran out, and value may be left half filled.
bool render_json_body(nlohmann::json& value, const Variables& variables, const std::vector<Variables>& data,
                      std::size_t& budget) {
    if (value.is_object()) {
        for (auto& [name, member] : value.items()) {
            if (!variables.empty()) {
                if (auto found = variables.find(name); found != variables.end()) {
                    member = found->second;
                    continue;
                }
            }
            if (!render_json_body(member, variables, data, budget)) return false;
        }
    } else if (value.is_array() && !value.empty()) {
        // Only the first element serves as the template; further ones are dropped, and without
        // events the array ends up empty.
        const nlohmann::json item_template = value.front();
        const std::size_t copy_size = rendered_size(item_template);
        value = nlohmann::json::array();
        for (const auto& item : data) {
            // Tested before the subtraction, which would otherwise wrap the unsigned budget. With
            // 1000 left and copies of 300 that hold no inner arrays, three fit and the fourth
            // stops the rendering.
            if (copy_size > budget) return false;
            budget -= copy_size;
            nlohmann::json element = item_template;
            // Inside a copy only the item's own variables apply, not those of the request. An
            // inner array is repeated over all of data again, so 10 events in three nested levels
            // would make 1000 innermost copies, all drawing on the same budget.
            if (!render_json_body(element, item, data, budget)) return false;
            value.push_back(std::move(element));
        }
    }
    return true;
}

std::string render_body(const std::string& body, const Variables& variables, const std::vector<Variables>& data) {
    // The rendering, copies and the dump recurse once per level: a template
    // nested deeper than kMaxNesting is sent as plain text, and so is one
    // whose copies would outgrow kMaxRenderedSize.
    if (json_nesting_beyond(body)) return render_template(body, variables);
    // With exceptions off, text that is no JSON comes back as discarded; an empty body takes this
    // way and stays empty.
    nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
    if (value.is_discarded()) return render_template(body, variables);
    std::size_t budget = kMaxRenderedSize;
    // value may be half filled here, so the text form starts again from the untouched body.
    if (!render_json_body(value, variables, data, budget)) return render_template(body, variables);
    // Variables can bring in bytes that are not UTF-8; replace writes a substitute character where
    // dump would otherwise throw.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

const Variables& webhook_global_variables() {
    static const Variables variables{
        {"device_name", get_system_settings().device_name},
        {"user_name", quilmar_client().get_account_user_name().value_or("")},
        {"version", get_version()},
    };
    return variables;
}

Task<void> run_webhook_sender(WebhookManager& manager, ChannelReceiver<WebhookEvent> receiver) {
    while (auto event = co_await receiver.receive()) {
        // on_taken comes before the send and on_sent after it, also after a failure: with 3 queued
        // and none added, the count drops to 2 and pending() reports 2 once the first is done.
        manager.on_taken();
        const std::string queued_url = http_client::address_without_query(event->url);
        auto sent = co_await send_one(*event);
        if (!sent) TV_ERROR(kTarget, "Webhook {} sent failed: {}", queued_url, sent.error().display());
        manager.on_sent();
    }
}

Task<void> wait_webhook_queue(WebhookManager& manager) {
    using namespace std::chrono;
    const auto start = system_clock::now();
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (true) {
        const auto now = system_clock::now();
        // Checked about every 100 ms, so the wait ends at the first check past one second,
        // whatever the count.
        if (now > start && now - start > milliseconds(1000)) {
            if (const auto left = manager.pending(); left != 0) {
                TV_WARN(kTarget, "Webhook queue is not empty after timeout, {} items left", left);
            }
            co_return;
        }
        // The count says only what was left after the last request sent: it
        // is 0 while the first requests after a quiet spell (the unmount
        // ones just queued) are still on their way, so the wait keeps its
        // full length, pausing between checks.
        timer.expires_after(milliseconds(100));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

}  // namespace cloudapi::webhooks
