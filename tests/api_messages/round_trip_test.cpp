// Messages that libprotobuf encodes pass the strict check and decode back
// to the same values, presence of optional fields included.
#include <gtest/gtest.h>

#include <string>

#include <google/protobuf/util/message_differencer.h>

#include "grpc_server/decode.hpp"
#include "tavrin.pb.h"

namespace cloudapi::grpc_server {
namespace {

using google::protobuf::util::MessageDifferencer;

// Serializes the message with libprotobuf, runs the bytes through decode<M>, and compares the
// result field by field. MessageDifferencer::Equals treats an optional field explicitly set to its
// default as different from an unset one, so a decoder that drops presence fails here.
template <class M>
void expect_round_trip(const M& original) {
    const std::string bytes = original.SerializeAsString();
    const auto decoded = decode<M>(bytes);
    // A failed assertion returns from this helper only, before *decoded is read; the calling test
    // carries on.
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
    EXPECT_TRUE(MessageDifferencer::Equals(original, *decoded))
        << original.DebugString() << "\n!=\n" << decoded->DebugString();
}

TEST(RoundTrip, SystemSettingsWithDefaultsPresent) {
    tavrin::SystemSettings settings;
    // Zero, false and the empty string equal the defaults, so only their presence tells these
    // fields from unset ones.
    settings.set_dir_cache_time_to_live_secs(0);
    settings.set_sync_with_cloud(false);
    settings.set_temp_file_location("");
    settings.set_max_upload_speed_k_bytes_per_second(-0.0);
    settings.set_file_log_level(tavrin::Trace);
    // Calling the mutable accessor is enough to mark the submessage present, although nothing
    // inside it is set.
    settings.mutable_process_black_list();
    settings.mutable_upload_ignored_extensions()->add_values(".tmp");
    expect_round_trip(settings);
}

TEST(RoundTrip, BackupWithEveryKindOfField) {
    tavrin::Backup backup;
    backup.set_source_path("/home/user/\xE6\x96\x87\xE6\xA1\xA3");
    auto* destination = backup.add_destinations();
    destination->set_destination_path("/115/backup");
    destination->set_is_enabled(true);
    destination->mutable_last_finish_time()->set_seconds(-5);
    destination->mutable_last_finish_time()->set_nanos(999'999'900);
    backup.add_destinations()->set_destination_path("/other");
    // Each add call appends a new element, so this makes two rules with one field each, not one
    // rule with both.
    backup.add_file_backup_rules()->set_min_size(0);
    backup.add_file_backup_rules()->set_file_names("a,b");
    backup.set_file_replace_rule(tavrin::Backup::KeepVersion);
    backup.set_file_delete_rule(tavrin::CycleBin);
    // All 64 bits are set, so a decoder that keeps fewer would change the value.
    backup.set_walking_through_interval_secs(UINT64_MAX);
    auto* schedule = backup.add_time_schedules();
    schedule->set_hour(23);
    schedule->mutable_days_of_week()->add_days_of_week(6);
    // An element without any field set must still count, leaving two schedules after decoding.
    backup.add_time_schedules();
    backup.set_file_completion_rule(tavrin::Backup::DeleteSource);
    expect_round_trip(backup);
}

TEST(RoundTrip, CloudConfigWithProxies) {
    tavrin::SetCloudApiConfigRequest request;
    request.set_cloud_name("115open");
    request.set_user_name("12345");
    auto* config = request.mutable_config();
    config->set_max_download_threads(300);
    config->set_max_queries_per_second(-1.0);
    config->mutable_api_proxy()->set_proxy_type(tavrin::Socks5);
    config->mutable_api_proxy()->set_password("");
    config->mutable_data_proxy();
    config->set_max_upload_threads(0);
    expect_round_trip(request);
}

TEST(RoundTrip, LargeWriteBuffer) {
    tavrin::WriteFileRequest write;
    write.set_file_handle(7);
    write.set_length(1 << 20);
    std::string buffer(1 << 20, '\0');
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        // The cast keeps the low eight bits: index 9 gives 279, stored as 23. Because 31 is odd,
        // 256 consecutive indexes cover every byte value, zero bytes included.
        buffer[i] = static_cast<char>(i * 31);
    }
    write.set_buffer(std::move(buffer));
    expect_round_trip(write);
}

TEST(RoundTrip, MoveWithPolicyAndSwitch) {
    tavrin::MoveFileRequest move;
    // Equals compares repeated fields as ordered lists by default, so swapped paths would fail.
    move.add_the_file_paths("/a/1.txt");
    move.add_the_file_paths("/a/2.txt");
    move.set_dest_path("/b");
    move.set_conflict_policy(tavrin::MoveFileRequest::KeepBoth);
    move.set_move_across_clouds(false);
    expect_round_trip(move);
}

}  // namespace
}  // namespace cloudapi::grpc_server
