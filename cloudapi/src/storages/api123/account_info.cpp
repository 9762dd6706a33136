/*
 * Fetches the account-wide facts of a 123pan account and applies them to the account object. Both
 * fetch functions send a GET through request_123 with a reader for the expected data, and tell a
 * failed request from a success that carries no data. The user information feeds the space figures
 * and the display name, while the rate entry feeds the create-file limiter. Nothing is cached
 * here, so each space query costs one request.
 */
#include "storages/api123/account_info.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "storages/api123/request.hpp"

namespace cloudapi::storages::api123 {

using http_client::FormFields;
using http_client::HttpMethod;
using kit::Result;
using kit::Task;
using kit::VoidResult;
using kit::fail;
using kit::set_throttler_limits;
using vfs::entry::Entry;
using vfs::provider::SpaceInfo;

namespace {

// Clamps before the cast, since casting a negative value straight to unsigned would wrap to a huge
// one: -5 gives 0, and 2^64 gives 2^64 - 1.
std::uint64_t non_negative(__int128 value) {
    constexpr __int128 kMax = std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(std::clamp<__int128>(value, 0, kMax));
}

}  // namespace

Task<Result<Cloud123UserInfo>> get_user_info_123(const Cloud123API& api) {
    std::string url = api.api_url("/api/v1/user/info");
    std::optional<std::string> no_body;
    auto reply = co_await request_123(api, HttpMethod::Get, std::move(url), FormFields{}, std::move(no_body),
                                      &read_123_user_info);
    if (!reply) co_return fail(std::move(reply.error()));
    // The request succeeded but its optional is empty; this test must come before the double
    // dereference below.
    if (!reply->has_value()) co_return fail(no_data_error("get user info"));
    co_return std::move(**reply);
}

Task<Result<Cloud123Qps>> get_qps_123(const Cloud123API& api) {
    std::string url = api.api_url("/upload/v1/file/qps");
    std::optional<std::string> no_body;
    auto reply = co_await request_123(api, HttpMethod::Get, std::move(url), FormFields{}, std::move(no_body),
                                      &read_123_create_qps);
    if (!reply) co_return fail(std::move(reply.error()));
    if (!reply->has_value()) co_return fail(no_data_error("get qps"));
    co_return std::move(**reply);
}

// Takes the whole Result, so a failed read is settled here and needs no handling by the caller.
// The limiter is shared with the account's clones, so they change pace too.
void apply_create_file_rate(const Cloud123API& api, const Result<Cloud123Qps>& qps) {
    if (qps) {
        set_throttler_limits(api.create_file_throttler(), static_cast<double>(qps->cnt), qps->duration);
    } else {
        set_throttler_limits(api.create_file_throttler(), 3.0, 1);
    }
}

// Widening to 128 bits before adding keeps the sum from overflowing, and the difference may go
// below zero until it is clamped. With 100 permanent, 50 temporary and 180 used, total is 150,
// used 180, and free is -30, reported as 0.
SpaceInfo space_of(const Cloud123UserInfo& info) {
    const __int128 total = static_cast<__int128>(info.space_permanent) + info.space_temp;
    const __int128 used = info.space_used;
    return SpaceInfo{non_negative(total), non_negative(used), non_negative(total - used)};
}

// The entry is ignored because the quota belongs to the account, not to a folder.
Task<Result<SpaceInfo>> Cloud123API::get_space_info(const Entry&) {
    auto info = co_await get_user_info_123(*this);
    if (!info) co_return fail(std::move(info.error()));
    co_return space_of(*info);
}

Task<VoidResult> Cloud123API::periodic_refresh(bool first_run) {
    if (!first_run) co_return VoidResult{};
    auto info = co_await get_user_info_123(*this);
    // Stops before the display name or the limiter is touched, so both keep their earlier values.
    if (!info) co_return fail(std::move(info.error()));
    set_nickname(std::move(info->nickname));
    auto qps = co_await get_qps_123(*this);
    // A failed rate read is passed on rather than returned: the refresh still succeeds, with the
    // fallback rate.
    apply_create_file_rate(*this, qps);
    co_return VoidResult{};
}

}  // namespace cloudapi::storages::api123
