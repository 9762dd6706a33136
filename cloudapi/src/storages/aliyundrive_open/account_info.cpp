// Download links, memberships, space and file details of the account.
#include <chrono>
#include <limits>
#include <utility>

#include "storages/aliyundrive_open/aliyundrive_api.hpp"

namespace cloudapi::storages::aliyundrive_open {

using http_client::HttpMethod;
using kit::FileTime;
using kit::OrderedJson;
using kit::Result;
using kit::Task;
using kit::fail;
using kit::kFileTimeTicksPerSecond;
using kit::kUnixEpochFileTime;
using vfs::entry::Entry;
using vfs::provider::CloudMembership;
using vfs::provider::DownloadUrl;
using vfs::provider::FileDetailProperties;
using vfs::provider::SpaceInfo;

namespace {

// Unix seconds as a FILETIME; none beyond its range.
std::optional<FileTime> membership_time(std::uint64_t seconds) {
    // Rounding the division down guarantees that the largest accepted count, multiplied back into
    // ticks and added to the epoch, still fits in a FileTime, so the arithmetic below cannot wrap.
    constexpr std::uint64_t kMaxSeconds =
        (std::numeric_limits<FileTime>::max() - kUnixEpochFileTime) / kFileTimeTicksPerSecond;
    if (seconds > kMaxSeconds) return std::nullopt;
    return kUnixEpochFileTime + seconds * kFileTimeTicksPerSecond;
}

// The test has to come before the cast: -1 cast directly would become 18446744073709551615.
std::uint64_t non_negative(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

}  // namespace

Task<Result<DownloadUrl>> AliyunDriveOpenAPI::get_download_url(const Entry& entry) {
    // A malformed id ends the call here, before any link is requested. The pair holds the drive id
    // first and the file id second.
    auto parts = co_await parse_file_id(entry.get_id());
    if (!parts) co_return fail(std::move(parts.error()));
    // "share_id" is never sent: this account reads its own files only.
    OrderedJson body = OrderedJson::object();
    body["drive_id"] = parts->first;
    body["file_id"] = parts->second;
    body["expire_sec"] = 14400;
    auto link = co_await call_api_as<FileDownloadURLResult>("/adrive/v1.0/openFile/getDownloadUrl",
                                                                         HttpMethod::Post, std::move(body));
    if (!link) co_return fail(std::move(link.error()));
    DownloadUrl url;
    // The expiry is read before the next line moves the text out of link->url; in the other order
    // there would be no dependable text left to parse.
    url.expire_time = aliyundrive_link_expiry(link->url);
    url.url = std::move(link->url);
    co_return url;
}

Task<Result<std::vector<CloudMembership>>> AliyunDriveOpenAPI::get_cloud_memberships() {
    auto vip = co_await call_api_as<VipInfo>("/v1.0/user/getVipInfo", HttpMethod::Post, std::nullopt);
    if (!vip) co_return fail(std::move(vip.error()));
    CloudMembership own;
    own.name = vip->identity;
    // A reply without a level gives an empty text, while an expiry too large for FILETIME leaves
    // the membership in place without an end time.
    own.level = vip->level.value_or("");
    own.expire_time = membership_time(vip->expire);
    CloudMembership third_party;
    third_party.name = "ThirdParty";
    // Presence is tested before the value, which gives three outcomes: no flag is "n/a", true is
    // "VIP" and false is "Normal".
    third_party.level = !vip->third_party_vip ? "n/a" : *vip->third_party_vip ? "VIP" : "Normal";
    if (vip->third_party_vip_expire) third_party.expire_time = membership_time(*vip->third_party_vip_expire);
    co_return std::vector<CloudMembership>{std::move(own), std::move(third_party)};
}

// The entry is ignored, since the figures belong to the account and not to a folder.
Task<Result<SpaceInfo>> AliyunDriveOpenAPI::get_space_info(const Entry&) {
    auto rights = co_await call_api_as<UserRightsInfo>("/adrive/v1.0/user/getSpaceInfo",
                                                                    HttpMethod::Post, std::nullopt);
    if (!rights) co_return fail(std::move(rights.error()));
    // Figures never wrap: negative sizes count as 0, and free space as 0
    // when more is used than there is.
    const std::uint64_t total = non_negative(rights->personal_space_info.total_size);
    const std::uint64_t used = non_negative(rights->personal_space_info.used_size);
    // With total 100 and used 130 the free space is 0; with a reported used size of -5, used
    // becomes 0 and free is 100.
    co_return SpaceInfo{total, used, used > total ? 0 : total - used};
}

Task<Result<FileDetailProperties>> AliyunDriveOpenAPI::get_file_detail_properties(const Entry& entry) {
    auto parts = co_await parse_file_id(entry.get_id());
    if (!parts) co_return fail(std::move(parts.error()));
    OrderedJson body = OrderedJson::object();
    body["drive_id"] = parts->first;
    body["file_id"] = parts->second;
    body["fields"] = "name_path";
    auto detail = co_await call_api_as<FileDetailPropertiesResult>("/adrive/v1.0/openFile/get",
                                                                               HttpMethod::Post, std::move(body));
    if (!detail) co_return fail(std::move(detail.error()));
    std::string in_drive = detail->name_path;
    // The prefix is five characters long, so "root:/a/b" becomes "/a/b" and a bare "root:" becomes
    // empty. Text without the prefix is kept whole.
    if (in_drive.size() > 4 && in_drive.starts_with("root:")) in_drive.erase(0, 5);
    FileDetailProperties properties;
    // The default drive's root is the account's root, so its paths need no prefix. The other
    // drives appear as folders of that root and need their folder name in front.
    if (parts->first == default_drive_id_) {
        properties.path = std::move(in_drive);
    } else {
        std::string drive_name;
        // The map is keyed by name, so finding a name by its id takes a scan. The loop walks a
        // copy of the map, so no lock is held meanwhile.
        for (const auto& [name, id] : clone_sub_drive_ids()) {
            if (id == parts->first) drive_name = name;
        }
        // The leading slash comes from here and the next one from in_drive: drive name "备份盘" with
        // "/a/b" gives "/备份盘/a/b".
        properties.path = "/" + drive_name + in_drive;
    }
    co_return properties;
}

}  // namespace cloudapi::storages::aliyundrive_open
