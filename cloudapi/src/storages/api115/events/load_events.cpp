/*
 * Fetches the recent activities of one account and passes the file activities on to be applied. A
 * load reads the stored read point, asks for the list from a little before it, completes long
 * activities through `get_behavior_details`, then stores the new read point and applies the
 * events, in that order. The context is a copy, but its pointers are shared, so failure counts in
 * `detail_holds` carry over from load to load. An activity put on hold limits how far the read
 * point may advance.
 */
#include "storages/api115/events/load_events.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "storages/api115/events/apply_events.hpp"
#include "storages/api115/events/detail_holds.hpp"
#include "storages/api115/events/state_file.hpp"
#include "storages/api115/request.hpp"
#include "storages/api115/settings.hpp"
#include "settings/deployment_urls.hpp"
#include "http_client/headers.hpp"
#include "kit/logging/logging.hpp"
#include "kit/utf8.hpp"
#include "storages/api115/log_target.hpp"

namespace cloudapi::storages::api115::events {

using http_client::FormFields;
using http_client::HttpMethod;
using http_client::HttpRequest;
using kit::Clock;
using kit::CoreError;
using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::clock;
using kit::fail;
using kit::throttler_consume;
using kit::utf8_lossy;
using settings::DeploymentUrl;
using settings::deployment_address;
using vfs::provider::CloudEventsResult;

namespace {

constexpr std::uint64_t kOverlapSeconds = 600;
// A page holds at most 1000 records of a few hundred bytes each.
constexpr std::size_t kMaxDetailPageBytes = 32 * 1024 * 1024;

// The app form of one detail page: sent once, without the request routine,
// its status not looked at, its body deciphered. `sent` tells whether the
// request went out.
Task<Result<std::string>> app_detail_page(const EventContext& context, FormFields query, bool& sent) {
    // The app form dereferences this throttle and the cipher without a check, so a context with
    // `web_client` false must have both set. The wait comes before the token is built, so that the
    // token carries the time after the queue, not before it.
    co_await throttler_consume(*context.throttle_for_proapi, 1);
    const auto seconds = static_cast<std::uint32_t>(event_clock_unix_seconds());
    auto token = build_k_ec_token(seconds, *context.cipher);
    if (!token) co_return std::unexpected(token.error());
    query.emplace_back("k_ec", std::move(*token));
    if (!http_client::is_valid_header_value(context.cookie_string)) {
        co_return fail(ErrorKind::InvalidInput, "115 cookie is not a valid header value");
    }
    auto url = deployment_address(DeploymentUrl::Cloud115ProApi, "/android/1.0/behavior/detail");
    if (!url) co_return std::unexpected(url.error());
    HttpRequest request;
    request.method = "GET";
    request.url = std::move(*url);
    request.query = std::move(query);
    request.headers.set("Cookie", context.cookie_string);
    request.headers.set("User-Agent", kApi115UserAgent);
    auto client = context.client->get();
    // Set before the send, not after it: a connection that fails must count as a try that may go
    // better next time. Failures above this line leave the flag as the caller gave it.
    sent = true;
    auto response = co_await client->send(std::move(request));
    if (!response) co_return std::unexpected(response.error());
    auto body = co_await response->bytes(kMaxDetailPageBytes);
    if (!body) co_return std::unexpected(body.error());
    auto plain = ec_decode(std::span(reinterpret_cast<const std::uint8_t*>(body->data()), body->size()),
                           *context.cipher);
    if (!plain) co_return std::unexpected(plain.error());
    co_return utf8_lossy(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
}

}  // namespace

// Collects the pages in a local vector and returns them only when the last page has been read; a
// failure on a later page discards the earlier ones, and the caller still has its listed items.
// `sent` is only ever set to true here, so the caller must start it at false.
Task<Result<std::vector<LifeItemFile>>> get_behavior_details(const EventContext& context, std::string date,
                                                              std::string behavior_type, bool& sent) {
    std::uint64_t offset = 0;
    std::vector<LifeItemFile> files;
    for (;;) {
        FormFields query{{"date", date},
                         {"type", behavior_type},
                         {"offset", std::to_string(offset)},
                         {"limit", "1000"}};
        Result<std::string> text = std::string();
        if (context.web_client) {
            auto url = deployment_address(DeploymentUrl::Cloud115WebApi, "/behavior/detail");
            if (!url) co_return std::unexpected(url.error());
            sent = true;
            text = co_await request_with_log_115(context.client->get(), HttpMethod::Get, std::move(*url),
                                                 context.cookie_string,
                                                 context.user_agent->get(), std::move(query), std::nullopt,
                                                 context.throttle_for_webapi);
        } else {
            text = co_await app_detail_page(context, std::move(query), sent);
        }
        if (!text) co_return std::unexpected(text.error());
        auto page = read_behavior_detail_result(*text);
        if (!page) co_return std::unexpected(page.error());
        // A readable reply can still be a refusal. Its `data` may then be the empty default, which
        // would pass for a finished activity without files if the state were not checked first.
        if (!page->state) {
            co_return fail(ErrorKind::PermissionDenied, "get_behavior_details error: " + page->message);
        }
        // A page that promises more but brings nothing would be asked for
        // again without end.
        if (page->data.next_page && page->data.list.empty()) {
            co_return fail(ErrorKind::InvalidData, "get_behavior_details error: next page after an empty page");
        }
        // Advances by the records received, not by the limit of 1000. Pages of 1000, 1000 and 300
        // are asked for at offsets 0, 1000 and 2000; a short page of 700 that promises more is
        // followed by offset 700. The size must be taken before the records are moved out.
        offset += page->data.list.size();
        std::move(page->data.list.begin(), page->data.list.end(), std::back_inserter(files));
        if (!page->data.next_page) co_return files;
    }
}

namespace {

// Whether a failed detail fetch can never clear: refused before any
// request went out, for want of the cipher constants.
bool cannot_clear(const CoreError& error, bool sent) { return !sent && error.kind() == ErrorKind::InvalidData; }

}  // namespace

// Takes the context by value because the coroutine may outlive its caller across the sleep and the
// requests.
Task<Result<CloudEventsResult>> load_cloud_events_from_server(EventContext context, Clock::Duration delay) {
    if (delay > Clock::Duration::zero()) co_await clock().sleep(delay);
    const LocalData stored = co_await load_local_data(context.uid);
    // Also reached when the state file could not be read, since `load_local_data` answers with
    // defaults then. Listening begins at the present moment, and no request is sent in this call.
    if (!stored.last_check_event_time) {
        (void)co_await save_last_check_event_time(context.uid, event_clock_unix_seconds());
        co_return CloudEventsResult{};
    }
    const std::uint64_t last = *stored.last_check_event_time;
    // The comparison keeps the unsigned subtraction from wrapping: a read point of 1000 gives 400,
    // one of 500 gives 0. Because of the overlap, items of the last ten minutes before the read
    // point can be listed and applied again.
    const std::uint64_t start = last > kOverlapSeconds ? last - kOverlapSeconds : 0;
    // Starting from the old read point means that an empty list, or one with only older items,
    // leaves it where it was.
    std::uint64_t newest = last;

    FormFields query{{"type", "1"}, {"start_time", std::to_string(start)}};
    auto url = deployment_address(DeploymentUrl::Cloud115Activity, "/api/1.0/web/1.0/life/life_list");
    Result<std::string> reply = std::string();
    // The address error is put into `reply` so that it takes the same logging path as a failed
    // request.
    if (!url) {
        reply = std::unexpected(url.error());
    } else {
        reply = co_await request_with_log_115(context.client->get(), HttpMethod::Get, std::move(*url),
                                               context.cookie_string, context.user_agent->get(), std::move(query),
                                               std::nullopt, context.throttle_for_rest);
    }
    // This and the two failure exits below leave before the read point is saved or the holds are
    // trimmed, so the next load asks from the same start.
    if (!reply) {
        TV_ERROR(kTarget, "115 user {} load cloud events from server error: {}", context.uid,
                 reply.error().display());
        co_return std::unexpected(reply.error());
    }
    auto result = read_life_list_result(*reply);
    if (!result) {
        TV_ERROR(kTarget, "115 user {} load cloud events from server error: {}", context.uid, *reply);
        co_return std::unexpected(result.error());
    }
    if (!result->state) {
        TV_ERROR(kTarget, "115 user {} load cloud events from server error: {}", context.uid, result->message);
        co_return fail(ErrorKind::PermissionDenied, "load cloud events from server error: " + result->message);
    }

    std::vector<LifeItemFileList> events;
    // The earliest activity whose details could not be read: the read point
    // stays at it, so that the next load asks for it again. An activity
    // passed after failures goes on with the items in hand: the listings
    // of this account cannot be fetched again, so its folders change only
    // through events.
    std::optional<std::uint64_t> unread;
    std::set<std::string> listed;
    DetailHolds& holds = *context.detail_holds;
    for (auto& element : result->data.list) {
        auto* activity = std::get_if<LifeItemFileList>(&element);
        if (!activity) continue;
        const std::string key = activity_key(*activity);
        listed.insert(key);
        // Details are fetched only for a list of ten or more items that falls short of its total:
        // 10 items of 25 are completed, 10 of 10 are taken as they are. An activity already passed
        // skips the request and goes on with its listed items.
        if (activity->items.size() >= 10 && activity->items.size() < activity->total && !holds.is_passed(key)) {
            bool sent = false;
            auto details = co_await get_behavior_details(context, activity->date, activity->behavior_type, sent);
            if (details) {
                holds.succeeded(key);
                activity->items = std::move(*details);
            } else {
                TV_ERROR(kTarget, "115 user {} get_behavior_details error: {}", context.uid,
                         details.error().display());
                const auto verdict = holds.failed(key, !cannot_clear(details.error(), sent));
                if (verdict == DetailHolds::Verdict::Hold) {
                    // Keeps the earliest held time: holds at 500 and then 300 leave 300. The
                    // `continue` keeps the activity out of `events` and its items out of `newest`,
                    // so it is not applied half complete.
                    unread = std::min(unread.value_or(activity->update_time), activity->update_time);
                    continue;
                }
                if (verdict == DetailHolds::Verdict::Pass) {
                    TV_WARN(kTarget, "115 user {} activity {} passed with the {} items in hand: its details failed",
                            context.uid, key, activity->items.size());
                }
            }
        }
        if (!is_kept_behavior_type(activity->behavior_type)) continue;
        // Uses the times of the items, after any replacement by the details, and not the
        // activity's own time.
        for (const auto& item : activity->items) newest = std::max(newest, item.update_time);
        // The detail request carries a date but no start time, so it can bring records from before
        // this load's range. The bound is inclusive: with start 9400 an item at 9399 goes and one
        // at 9400 stays.
        std::erase_if(activity->items, [start](const LifeItemFile& item) { return item.update_time < start; });
        events.push_back(std::move(*activity));
    }
    // Must follow the loop, when `listed` is complete; trimming earlier would forget the failures
    // of activities not yet visited.
    holds.keep_only(listed);
    // With last 1000 and newest 5000, a hold at 3000 stores 3000. A hold at 800 stores 1000, since
    // the read point never moves back here; the next load starts at 400 and still covers it.
    if (unread) newest = std::max(last, std::min(newest, *unread));
    (void)co_await save_last_check_event_time(context.uid, newest);

    auto counts = co_await apply_cloud_events(context.api_name, context.uid, std::move(events));
    // The early exits above, the first run without a read point among them, leave this time
    // unchanged.
    context.last_load_cloud_events_time->set(event_clock_filetime());
    co_return counts;
}

}  // namespace cloudapi::storages::api115::events
