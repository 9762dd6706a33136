// Listing, search, account figures and removal of a 115 open-platform
// account.
#include <string>
#include <utility>
#include <vector>

#include "storages/api115_open/account_info.hpp"
#include "storages/api115_open/cloud115_open_api.hpp"
#include "storages/api115_open/listing.hpp"
#include "storages/api115_open/request_policy.hpp"
#include "storages/api115_open/token_relay.hpp"
#include "kit/logging/logging.hpp"

namespace cloudapi::storages::api115_open {

using kit::Result;
using kit::Task;
using kit::VoidResult;
using kit::fail;
using vfs::entry::Entry;
using vfs::provider::CloudMembership;
using vfs::provider::EntryList;
using vfs::provider::SpaceInfo;

// Answers account figures, listing and search by handing them to shared helpers. Memberships and
// space figures are two views of the same user record, each asking for it separately, and a failed
// request passes its error on. Listing and search run through one helper, told apart by whether a
// keyword is given.
Task<Result<std::vector<CloudMembership>>> Cloud115OpenAPI::get_cloud_memberships() {
    auto info = co_await get_115open_user_info(*this);
    if (!info) co_return fail(std::move(info.error()));
    co_return std::vector<CloudMembership>{membership_of(*info)};
}

// The figures belong to the whole account, so the entry is ignored.
Task<Result<SpaceInfo>> Cloud115OpenAPI::get_space_info(const Entry&) {
    auto info = co_await get_115open_user_info(*this);
    if (!info) co_return fail(std::move(info.error()));
    co_return space_info_of(*info);
}

Task<Result<EntryList>> Cloud115OpenAPI::get_subfiles(const Entry& folder) {
    TV_DEBUG(kTarget, "115 get_subfiles of {}", folder.get_path());
    co_return co_await get_subfiles_115open(*this, folder, std::nullopt);
}

Task<Result<EntryList>> Cloud115OpenAPI::search(const Entry& folder, std::string keyword) {
    TV_DEBUG(kTarget, "115 search {} under {}", keyword, folder.get_path());
    // The keyword is moved only after the log line has used it; even an empty one arrives as a
    // present value, unlike the nullopt of a plain listing.
    co_return co_await get_subfiles_115open(*this, folder, std::move(keyword));
}

Task<VoidResult> Cloud115OpenAPI::on_api_removed() {
    // The outcome is dropped, so a relay failure cannot fail the removal.
    co_await remove_115open_tokens(*user_id_);
    co_return VoidResult{};
}

}  // namespace cloudapi::storages::api115_open
