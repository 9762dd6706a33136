/*
 * Copies what a storage provider reports into API messages, one function per record. Text goes
 * through utf8_lossy, since protobuf strings must be valid UTF-8. Signed paging and quota figures
 * go through count_or_zero before they enter unsigned fields, and optional values are set only
 * when the provider gave them. Both offline list functions build their entries with
 * offline_file_message and their quota with offline_quota, so the two replies describe a task in
 * the same way.
 */
#include "grpc_server/storage_message.hpp"

#include <algorithm>
#include <cstdint>

#include "grpc_server/timestamp.hpp"
#include "platform/os_text.hpp"

namespace cloudapi::grpc_server {

namespace {

// Clamps before the cast, because -1 cast directly would reach the client as 4294967295.
std::uint32_t count_or_zero(std::int32_t value) {
    return static_cast<std::uint32_t>(std::max<std::int32_t>(value, 0));
}

// The switch has no default, so compilers that check enumeration switches can point out a newly
// added status. The return after it covers a value outside the named ones.
tavrin::OfflineTaskState offline_task_state(vfs::provider::OfflineFileStatus status) {
    switch (status) {
        case vfs::provider::OfflineFileStatus::Waiting: return tavrin::Waiting;
        case vfs::provider::OfflineFileStatus::Downloading: return tavrin::Downloading;
        case vfs::provider::OfflineFileStatus::Finished: return tavrin::Finished;
        case vfs::provider::OfflineFileStatus::Failed: return tavrin::Failed;
        case vfs::provider::OfflineFileStatus::Unknown: return tavrin::Unknown;
    }
    return tavrin::Unknown;
}

// Shared by both list replies. Surplus and total are clamped separately, so a negative surplus
// becomes 0 while the count keeps its value.
tavrin::OfflineQuota offline_quota(const vfs::provider::OfflineFileList& list) {
    tavrin::OfflineQuota quota;
    quota.set_surplus(count_or_zero(list.quota_surplus));
    quota.set_count(count_or_zero(list.quota_count));
    return quota;
}

}  // namespace

// The names cross over here: api_user() fills user_name, while user_name() fills nick_name.
// Swapping them would show the wrong name without any compile error.
tavrin::CloudAPI cloud_api_message(const vfs::provider::CloudProvider& storage) {
    tavrin::CloudAPI message;
    message.set_name(platform::utf8_lossy(storage.api_name()));
    message.set_user_name(platform::utf8_lossy(storage.api_user()));
    message.set_nick_name(platform::utf8_lossy(storage.user_name()));
    message.set_cloud189_flag(storage.account_report_flag());
    message.set_is_deprecated(storage.is_deprecated());
    message.set_is_event_listener_running(storage.is_cloud_event_listener_running());
    return message;
}

// The three figures are passed on as reported; free space is not computed from total and used, so
// they need not add up.
tavrin::SpaceInfoResult space_info_message(const vfs::provider::SpaceInfo& space) {
    tavrin::SpaceInfoResult message;
    message.set_total_space(space.total);
    message.set_used_space(space.used);
    message.set_free_space(space.free);
    return message;
}

// Keeps the provider's order, and an empty vector gives a message with no entries.
tavrin::CloudMembershipsResult cloud_memberships_message(
    const std::vector<vfs::provider::CloudMembership>& memberships) {
    tavrin::CloudMembershipsResult message;
    for (const auto& membership : memberships) {
        auto& item = *message.add_memberships();
        item.set_name(platform::utf8_lossy(membership.name));
        // A membership without an expiry leaves the field unset, which differs from a timestamp of
        // zero, meaning 1970.
        if (membership.expire_time) {
            *item.mutable_expire_time() = timestamp_from_filetime(*membership.expire_time);
        }
        // An empty level leaves the description unset instead of sending an empty text.
        if (!membership.level.empty()) {
            item.set_description(platform::utf8_lossy(membership.level));
        }
    }
    return message;
}

// The counts and the size are taken over unchanged; only the path needs mending.
tavrin::FileDetailProperties file_detail_properties_message(
    const vfs::provider::FileDetailProperties& properties) {
    tavrin::FileDetailProperties message;
    message.set_file_count(properties.file_count);
    message.set_folder_count(properties.folder_count);
    message.set_total_size(properties.total_size);
    message.set_is_marked(properties.is_marked);
    message.set_cloud_path(platform::utf8_lossy(properties.path));
    return message;
}

// The add time is copied as the provider's plain number, unlike a membership's expiry, which is
// converted to a Timestamp.
tavrin::OfflineFileInfo offline_file_message(const vfs::provider::OfflineFile& file) {
    tavrin::OfflineFileInfo message;
    message.set_name(platform::utf8_lossy(file.name));
    message.set_size(file.size);
    message.set_url(platform::utf8_lossy(file.url));
    message.set_status(offline_task_state(file.status));
    message.set_info_hash(platform::utf8_lossy(file.info_hash));
    // Set only when the provider knows the file, so clients can tell a missing id from an empty
    // one.
    if (file.file_id) {
        message.set_file_id(platform::utf8_lossy(*file.file_id));
    }
    message.set_add_time(file.add_time);
    message.set_folder_id(platform::utf8_lossy(file.folder_id));
    message.set_percent_done(file.percent_done);
    // Clamped first for the same reason as the counts, but in 64 bits: -1 would become
    // 18446744073709551615.
    message.set_reserved(static_cast<std::uint64_t>(std::max<std::int64_t>(file.reserved, 0)));
    return message;
}

// The total comes from the provider's own figure and not from the number of entries added below,
// since the list holds a single page.
tavrin::OfflineFileListAllResult offline_file_list_all_message(const vfs::provider::OfflineFileList& list) {
    tavrin::OfflineFileListAllResult message;
    message.set_page(count_or_zero(list.page));
    message.set_page_file_count(count_or_zero(list.page_file_count));
    message.set_page_count(count_or_zero(list.page_count));
    message.set_total_count(count_or_zero(list.total_count));
    *message.mutable_quota() = offline_quota(list);
    for (const auto& file : list.files) {
        *message.add_offline_files() = offline_file_message(file);
    }
    return message;
}

// Leaves out the paging figures, so a client cannot tell from this reply whether more pages exist.
tavrin::OfflineFileListResult offline_file_list_message(const vfs::provider::OfflineFileList& list) {
    tavrin::OfflineFileListResult message;
    for (const auto& file : list.files) {
        *message.add_offline_files() = offline_file_message(file);
    }
    *message.mutable_quota() = offline_quota(list);
    return message;
}

// Carries only the totals by kind of event, not the events themselves.
tavrin::CloudEventsResult cloud_events_message(const vfs::provider::CloudEventsResult& events) {
    tavrin::CloudEventsResult message;
    message.set_created_count(events.created);
    message.set_deleted_count(events.deleted);
    message.set_renamed_count(events.renamed);
    return message;
}

}  // namespace cloudapi::grpc_server
