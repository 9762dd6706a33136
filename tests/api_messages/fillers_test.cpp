// Conversions between records and API messages: settings, download
// configuration and proxies, mount points, storage records and times.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "vfs/provider/api.hpp"
#include "grpc_server/cloud_config_message.hpp"
#include "grpc_server/decode.hpp"
#include "grpc_server/mount_message.hpp"
#include "grpc_server/settings_message.hpp"
#include "grpc_server/storage_message.hpp"
#include "grpc_server/timestamp.hpp"
#include "settings/system_settings.hpp"

namespace cloudapi::grpc_server {

using cloudapi::http_client::CloudAPIProxyInfo;
using cloudapi::http_client::ProxyType;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::FileTime;
using cloudapi::kit::Result;
using cloudapi::kit::Task;
using cloudapi::kit::VoidResult;
using cloudapi::kit::fail;
using cloudapi::kit::kFileTimeTicksPerSecond;
using cloudapi::kit::kUnixEpochFileTime;
using cloudapi::settings::LogLevel;
using cloudapi::settings::MountOptions;
using cloudapi::settings::SystemSettings;
using cloudapi::settings::UpdateChannel;
using cloudapi::settings::host_name;
using cloudapi::settings::initial_system_settings;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::provider::CloudAPIDownloaderConfig;

namespace {

// 0xFF cannot occur anywhere in UTF-8, so this text is invalid whatever stands around it.
const std::string kBadDeviceUtf8 = "dev\xFF" "ice";
// The bad byte becomes U+FFFD, encoded as EF BF BD, and the letters around it stay. The 7 bytes of
// the input turn into 9, so mended texts can be longer than the record's.
const std::string kMended = "dev\xEF\xBF\xBD" "ice";

// Every field of a reply must survive a strict client: valid UTF-8 throughout.
template <class M>
void expect_client_decodes(const M& message) {
    // Serializes the message and runs the bytes through the same strict check that the decoding
    // tests apply to requests, so one bad string anywhere in the message fails the test.
    const auto checked = check_wire_format(message.SerializeAsString(), *M::descriptor());
    EXPECT_TRUE(checked.has_value()) << checked.error().text();
}

// Fills the eighteen settings that the API message carries, on top of the initial record. Tests
// call it once for the starting record and again for the expected one, so it must give equal
// results each time. save_hash_file and run_after_start are left alone, as the message has no
// place for them.
SystemSettings custom_settings() {
    SystemSettings s = initial_system_settings();
    s.dir_cache_ttl_secs = 99;
    s.max_preprocess_tasks = 5;
    s.max_process_tasks = 6;
    s.temp_file_location = "/var/tmp/tavrin";
    s.sync_with_cloud = true;
    s.read_downloader_timeout_secs = 45;
    s.upload_delay_secs = 3;
    s.process_black_list = {"scanner.exe", "indexer"};
    s.upload_ignored_extensions = {".tmp", ".part"};
    // Beta, not Alpha, because the tests below show that channel number 2 is read back as Release,
    // so Alpha would not survive the round trip.
    s.update_channel = UpdateChannel::Beta;
    s.max_download_speed_kbyps = 512.5;
    s.max_upload_speed_kbyps = 64.0;
    s.device_name = "desk";
    s.dir_cache_persistence = true;
    s.dir_cache_persistence_location = "/srv/cache";
    // The three log levels all differ, so a conversion that mixes up the fields is noticed.
    s.file_log_level = LogLevel::Debug;
    s.terminal_log_level = LogLevel::Warn;
    s.backup_log_level = LogLevel::Trace;
    return s;
}

TEST(SettingsMessage, ReplyCarriesEveryFieldEvenAtDefaults) {
    SystemSettings settings = initial_system_settings();
    // False, an empty list and Trace (number 0) are the values that a field without presence would
    // drop from the wire. Each of them must still be reported as present.
    settings.sync_with_cloud = false;
    settings.process_black_list.clear();
    settings.file_log_level = LogLevel::Trace;
    const auto message = system_settings_message(settings);
    const auto* descriptor = tavrin::SystemSettings::descriptor();
    const auto* reflection = message.GetReflection();
    // Pins the size of the schema. A new field in tavrin::SystemSettings fails here first, which
    // is the reminder to fill it in the reply and to extend custom_settings.
    ASSERT_EQ(descriptor->field_count(), 18);
    // Reflection walks the schema instead of a list of names, so no field can be forgotten.
    // HasField works only for fields that are not repeated; the lists qualify because each is
    // wrapped in a message of its own.
    for (int i = 0; i < descriptor->field_count(); ++i) {
        EXPECT_TRUE(reflection->HasField(message, descriptor->field(i))) << descriptor->field(i)->name();
    }
}

TEST(SettingsMessage, RecordSurvivesTheRoundTrip) {
    SystemSettings target = initial_system_settings();
    // These two settings are not part of the message. Applying it must leave them as they were, so
    // the target gets recognizable values first.
    target.save_hash_file = true;
    target.run_after_start = "notify";
    apply_system_settings(system_settings_message(custom_settings()), target);
    // Expected are the custom values for everything the message carries, plus the target's own
    // two.
    SystemSettings expected = custom_settings();
    expected.save_hash_file = true;
    expected.run_after_start = "notify";
    EXPECT_EQ(target, expected);
}

TEST(SettingsMessage, OnlyPresentFieldsChange) {
    tavrin::SystemSettings message;
    message.set_upload_delay_secs(5);
    // Starts from values other than the initial ones, so a field that is absent from the message
    // but reset to its default would show up in the comparison.
    SystemSettings settings = custom_settings();
    apply_system_settings(message, settings);
    SystemSettings expected = custom_settings();
    expected.upload_delay_secs = 5;
    EXPECT_EQ(settings, expected);
}

TEST(SettingsMessage, PresentListsReplaceWholeEvenWhenEmpty) {
    tavrin::SystemSettings message;
    // Calling the mutable accessor is enough to mark the wrapper as present, with no values in it.
    // That is how a client asks for an empty list, as opposed to leaving the list alone.
    message.mutable_process_black_list();
    message.mutable_upload_ignored_extensions()->add_values(".bak");
    SystemSettings settings = custom_settings();
    apply_system_settings(message, settings);
    EXPECT_TRUE(settings.process_black_list.empty());
    // The two old extensions are gone: a present list replaces the record's list and is not
    // appended to it.
    EXPECT_EQ(settings.upload_ignored_extensions, std::vector<std::string>{".bak"});
}

TEST(SettingsMessage, EnumerationValuesOutsideTheList) {
    struct Case {
        std::int32_t value;
        LogLevel level;
    };
    // Numbers 0 to 3 map one to one, and everything else, negative numbers included, ends up as
    // Error.
    for (const Case& c : std::vector<Case>{{0, LogLevel::Trace}, {1, LogLevel::Debug},
                                           {2, LogLevel::Info}, {3, LogLevel::Warn},
                                           {4, LogLevel::Error}, {7, LogLevel::Error},
                                           {-1, LogLevel::Error}}) {
        SCOPED_TRACE(c.value);
        tavrin::SystemSettings message;
        // The cast lets numbers outside the list into the message, just as they could arrive from
        // the wire. All three level fields get the same number because they must follow the same
        // rule.
        message.set_file_log_level(static_cast<tavrin::LogLevel>(c.value));
        message.set_terminal_log_level(static_cast<tavrin::LogLevel>(c.value));
        message.set_backup_log_level(static_cast<tavrin::LogLevel>(c.value));
        SystemSettings settings = initial_system_settings();
        apply_system_settings(message, settings);
        EXPECT_EQ(settings.file_log_level, c.level);
        EXPECT_EQ(settings.terminal_log_level, c.level);
        EXPECT_EQ(settings.backup_log_level, c.level);
    }
    struct ChannelCase {
        std::int32_t value;
        UpdateChannel channel;
    };
    // Only 1 selects Beta. Number 2 gives Release although the record has an Alpha channel with
    // that number.
    for (const ChannelCase& c : std::vector<ChannelCase>{{0, UpdateChannel::Release},
                                                         {1, UpdateChannel::Beta},
                                                         {2, UpdateChannel::Release},
                                                         {-1, UpdateChannel::Release}}) {
        SCOPED_TRACE(c.value);
        tavrin::SystemSettings message;
        message.set_update_channel(static_cast<tavrin::UpdateChannel>(c.value));
        // The custom record starts at Beta, so a result of Release proves that the value was
        // written and not merely left in place.
        SystemSettings settings = custom_settings();
        apply_system_settings(message, settings);
        EXPECT_EQ(settings.update_channel, c.channel);
    }
}

TEST(SettingsMessage, ReplyCarriesTheRecordsChannelNumber) {
    SystemSettings settings = initial_system_settings();
    // The two directions differ: a reply passes Alpha on as 2, but a request with 2 sets Release.
    // Sending a reply back as a request therefore changes an Alpha record.
    settings.update_channel = UpdateChannel::Alpha;
    EXPECT_EQ(static_cast<int>(system_settings_message(settings).update_channel()), 2);
}

TEST(SettingsMessage, EmptyDeviceNameSetsTheHostName) {
    tavrin::SystemSettings message;
    // Present but empty is not the same as absent: an absent name would keep "desk", while an
    // empty one is replaced by the name of the host.
    message.set_device_name("");
    SystemSettings settings = custom_settings();
    apply_system_settings(message, settings);
    EXPECT_EQ(settings.device_name, host_name());
}

TEST(SettingsMessage, TextsThatAreNotUtf8AreMended) {
    SystemSettings settings = initial_system_settings();
    settings.device_name = kBadDeviceUtf8;
    // The valid part of a text must stay untouched, so the path keeps its prefix and only the bad
    // byte is replaced.
    settings.temp_file_location = "/tmp/" + kBadDeviceUtf8;
    // Texts inside lists need mending as well, not just the single fields.
    settings.process_black_list = {kBadDeviceUtf8};
    const auto message = system_settings_message(settings);
    EXPECT_EQ(message.device_name(), kMended);
    EXPECT_EQ(message.temp_file_location(), "/tmp/" + kMended);
    EXPECT_EQ(message.process_black_list().values(0), kMended);
    // The expectations above look at three texts; this covers the rest of the message too.
    expect_client_decodes(message);
}

TEST(ProxyMessage, TypeAndPortKeepTheirLowBits) {
    struct Case {
        std::uint32_t type;
        ProxyType expected;
    };
    // The type is cut to its low 8 bits before it is matched: 256 + 3 leaves 3, which is Socks5,
    // and 256 leaves 0, which is System. What then lies above 3 becomes Http, as with 9, or with
    // 0xFFFFFFFF, which leaves 255.
    for (const Case& c : std::vector<Case>{{0, ProxyType::System}, {1, ProxyType::NoProxy},
                                           {2, ProxyType::Http}, {3, ProxyType::Socks5},
                                           {9, ProxyType::Http}, {256 + 3, ProxyType::Socks5},
                                           {256, ProxyType::System}, {0xFFFFFFFF, ProxyType::Http}}) {
        SCOPED_TRACE(c.type);
        tavrin::ProxyInfo message;
        message.set_proxy_type(static_cast<tavrin::ProxyType>(c.type));
        EXPECT_EQ(proxy_info_from_message(message).proxy_type, c.expected);
    }
    tavrin::ProxyInfo message;
    // 73616 does not fit in 16 bits; dropping the high bits leaves 8080. An oversized port is
    // neither refused nor clamped to 65535.
    message.set_port(65536 + 8080);
    EXPECT_EQ(proxy_info_from_message(message).proxy_port, 8080);
}

TEST(ProxyMessage, CredentialsKeepPresence) {
    tavrin::ProxyInfo message;
    message.set_proxy_type(tavrin::Http);
    message.set_host("proxy.lan");
    // An empty user name that was set has to stay distinct from a password that was never set, in
    // both directions of the conversion.
    message.set_username("");
    const CloudAPIProxyInfo proxy = proxy_info_from_message(message);
    EXPECT_EQ(proxy.proxy_username, std::optional<std::string>(""));
    EXPECT_FALSE(proxy.proxy_password.has_value());
    const auto back = proxy_info_message(proxy);
    EXPECT_TRUE(back.has_username());
    EXPECT_FALSE(back.has_password());
    EXPECT_EQ(back.host(), "proxy.lan");
}

TEST(CloudConfigMessage, RequestConversion) {
    tavrin::CloudApiConfig message;
    // Thread counts keep their low 8 bits: 260 is 256 + 4, so 4 is left.
    message.set_max_download_threads(260);
    message.set_min_read_length_kb(256);
    message.set_max_read_length_kb(9999);
    message.set_default_read_length_kb(1024);
    message.set_max_buffer_pool_size_mb(64);
    message.set_max_queries_per_second(2.5);
    message.set_force_ipv4(true);
    message.mutable_data_proxy()->set_proxy_type(tavrin::Socks5);
    message.mutable_data_proxy()->set_host("127.0.0.1");
    message.mutable_data_proxy()->set_port(1080);
    const CloudAPIDownloaderConfig config = downloader_config_from_message(message);
    EXPECT_EQ(config.max_download_threads, 4);
    // The message has no upload thread count at this point, and an absent count means 2.
    EXPECT_EQ(config.max_upload_threads, 2);
    EXPECT_EQ(config.min_read_length_kb, 256U);
    EXPECT_EQ(config.default_read_length_kb, 1024U);
    EXPECT_EQ(config.max_buffer_pool_size_mb, 64U);
    EXPECT_EQ(config.max_queries_per_second, 2.5);
    EXPECT_TRUE(config.force_ipv4);
    // A proxy that is absent from the message stays absent in the record. It does not become a
    // proxy entry with default values.
    EXPECT_FALSE(config.api_proxy.has_value());
    ASSERT_TRUE(config.data_proxy.has_value());
    EXPECT_EQ(config.data_proxy->proxy_type, ProxyType::Socks5);
    EXPECT_EQ(config.data_proxy->proxy_port, 1080);
    EXPECT_FALSE(config.custom_ua_string.has_value());

    // A count that is present replaces the default of 2 and is cut in the same way: 259 leaves 3.
    message.set_max_upload_threads(256 + 3);
    EXPECT_EQ(downloader_config_from_message(message).max_upload_threads, 3);
}

TEST(CloudConfigMessage, ReplyAlwaysCarriesTheUploadThreadCount) {
    CloudAPIDownloaderConfig config;
    // Zero is the value that would vanish from the wire if the field had no presence. A request
    // without the field is read as 2, so leaving it out would turn 0 into 2 on the way back.
    config.max_upload_threads = 0;
    config.force_ipv4 = false;
    const auto message = cloud_api_config_message(config);
    EXPECT_TRUE(message.has_max_upload_threads());
    // Replies give 0 for the maximum read length.
    EXPECT_EQ(message.max_read_length_kb(), 0U);
    EXPECT_FALSE(message.has_api_proxy());
    EXPECT_FALSE(message.has_custom_user_agent());
    const std::string bytes = message.SerializeAsString();
    // 0x58 is the key of field 11 as a varint (11 * 8 + 0 = 88), followed by the value 0. Fields
    // are serialized in order of their numbers, so this pair comes last. With fewer than two bytes
    // the subtraction would wrap around and substr would throw.
    EXPECT_EQ(bytes.substr(bytes.size() - 2), std::string("\x58\x00", 2));
}

TEST(CloudConfigMessage, RecordSurvivesTheRoundTrip) {
    CloudAPIDownloaderConfig config;
    config.max_download_threads = 16;
    config.min_read_length_kb = 128;
    config.default_read_length_kb = 4096;
    config.max_buffer_pool_size_mb = 512;
    // A negative rate has to pass through unchanged, with no clamping in either direction.
    config.max_queries_per_second = -1.0;
    config.force_ipv4 = true;
    config.api_proxy = CloudAPIProxyInfo{ProxyType::Http, "10.0.0.1", 3128, "user", "secret"};
    // Nearly everything in this proxy is empty or zero, yet it must come back as a proxy that is
    // set. Deciding presence by looking at the content would lose it.
    config.data_proxy = CloudAPIProxyInfo{ProxyType::NoProxy, "", 0, std::nullopt, std::nullopt};
    config.custom_ua_string = "Agent/1.0";
    // 255 is the largest count that fits in the 8 bits kept by the conversion.
    config.max_upload_threads = 255;
    EXPECT_EQ(downloader_config_from_message(cloud_api_config_message(config)), config);
}

TEST(MountMessage, RequestBecomesTheRecordFieldByField) {
    tavrin::MountOption message;
    message.set_mount_point("/mnt/cloud");
    message.set_source_dir("/115");
    message.set_local_mount(true);
    message.set_read_only(true);
    message.set_auto_mount(true);
    // The user and group numbers differ, so swapping them would be noticed.
    message.set_uid(1000);
    message.set_gid(100);
    message.set_permissions("0755");
    const MountOptions options = mount_options_from_message(message);
    // Initialized by position, so the values depend on the order of the members in MountOptions.
    // The first one stays empty, as the request above gives no name.
    const MountOptions expected{"", "/115", "/mnt/cloud", true, 1000, 100, "0755", true, true};
    EXPECT_EQ(options, expected);
}

TEST(MountMessage, ListedMountPointHasTheFlagInNineAndTheNameInTen) {
    MountOptions options;
    options.mount_point = "/mnt/a";
    options.source_path = "/";
    options.name = "Drive";
    const auto message = mount_point_message(options, true);
    EXPECT_TRUE(message.is_mounted());
    EXPECT_EQ(message.name(), "Drive");
    const std::string bytes = message.SerializeAsString();
    // 0x48 is the key of field 9 as a varint (9 * 8 + 0 = 72), with the value 1 for true. The
    // bytes are checked because clients depend on the numbers: in MountOption, field 9 is the
    // name.
    EXPECT_NE(bytes.find(std::string("\x48\x01", 2)), std::string::npos);
    // 0x52 is the key of field 10 as length-delimited (10 * 8 + 2 = 82), then the length 5 and the
    // text. The literal is split because the "D" would otherwise be read as part of the hex
    // escape.
    EXPECT_NE(bytes.find("\x52\x05" "Drive"), std::string::npos);
}

// A storage with fixed answers, enough to build an account description without any network access.
// The accessors return distinct texts so that a mixed-up field shows, and the file operations fail
// with Unsupported.
class FlaggedStorage final : public vfs::provider::CloudProvider {
public:
    std::string debug_text() const override { return "FlaggedStorage"; }
    std::unique_ptr<vfs::provider::CloudProvider> clone_box() const override {
        // The class has no data members, so a copy answers exactly as the original does.
        return std::make_unique<FlaggedStorage>(*this);
    }
    std::string api_name() const override { return "Cloud189"; }
    std::string api_user() const override { return "1380000"; }
    // Invalid on purpose: this text reaches the message as the nick name, which must be mended.
    std::string user_name() const override { return kBadDeviceUtf8; }
    std::string root_id() const override { return "-11"; }
    std::uint8_t storage_kind() const override { return 1; }
    std::uint8_t hash_kind() const override { return 0; }
    bool account_report_flag() const override { return true; }
    bool is_cloud_event_listener_running() const override { return true; }
    // The co_return makes this a coroutine, so the failure arrives through the awaited task as a
    // result and is not thrown.
    Task<VoidResult> delete_entry(const Entry&, bool) override {
        co_return fail(ErrorKind::Unsupported, "not supported");
    }
    Task<VoidResult> delete_by_id(std::string, bool) override {
        co_return fail(ErrorKind::Unsupported, "not supported");
    }
    Task<Result<vfs::provider::EntryList>> get_subfiles(const Entry&) override {
        co_return fail(ErrorKind::Unsupported, "not supported");
    }
};

TEST(StorageMessage, AccountDescription) {
    const FlaggedStorage storage;
    // The storage is const, so the conversion can use only the const accessors.
    const auto message = cloud_api_message(storage);
    EXPECT_EQ(message.name(), "Cloud189");
    // The names shift by one: api_user() fills user_name, while the provider's user_name() fills
    // nick_name.
    EXPECT_EQ(message.user_name(), "1380000");
    EXPECT_EQ(message.nick_name(), kMended);
    EXPECT_TRUE(message.cloud189_flag());
    EXPECT_FALSE(message.is_deprecated());
    EXPECT_TRUE(message.is_event_listener_running());
    expect_client_decodes(message);
}

TEST(StorageMessage, OfflineStatesMapByName) {
    struct Case {
        vfs::provider::OfflineFileStatus status;
        tavrin::OfflineTaskState state;
    };
    // Each state is paired with the one of the same name, so a plain cast between the two enums
    // must not be relied on to give the right state.
    for (const Case& c : std::vector<Case>{{vfs::provider::OfflineFileStatus::Failed, tavrin::Failed},
                                           {vfs::provider::OfflineFileStatus::Waiting, tavrin::Waiting},
                                           {vfs::provider::OfflineFileStatus::Downloading, tavrin::Downloading},
                                           {vfs::provider::OfflineFileStatus::Finished, tavrin::Finished},
                                           {vfs::provider::OfflineFileStatus::Unknown, tavrin::Unknown}}) {
        vfs::provider::OfflineFile file;
        file.status = c.status;
        EXPECT_EQ(offline_file_message(file).status(), c.state);
    }
    // Clients see the numbers, so two of them are pinned here; renumbering the API enum would
    // break clients even if the name mapping above still passed.
    EXPECT_EQ(static_cast<int>(tavrin::Failed), 3);
    EXPECT_EQ(static_cast<int>(tavrin::Unknown), 4);
}

TEST(StorageMessage, OfflineTaskFields) {
    vfs::provider::OfflineFile file;
    file.info_hash = "abc123";
    file.folder_id = "42";
    file.name = "movie.mkv";
    file.url = "magnet:?xt=urn:btih:abc123";
    file.add_time = 1700000000;
    file.size = 1 << 30;
    file.percent_done = 12.5;
    // A negative number becomes 0 in the unsigned field, as checked below. A plain conversion to
    // 32 bits would give 4294967289.
    file.reserved = -7;
    const auto message = offline_file_message(file);
    EXPECT_EQ(message.info_hash(), "abc123");
    EXPECT_EQ(message.folder_id(), "42");
    EXPECT_EQ(message.file_id(), "");
    EXPECT_EQ(message.percent_done(), 12.5);
    EXPECT_EQ(message.reserved(), 0U);
    EXPECT_EQ(message.add_time(), 1700000000U);
}

TEST(StorageMessage, QuotaIsWrittenEvenWhenZero) {
    const vfs::provider::OfflineFileList empty;
    // 0x2A is the key of field 5 as length-delimited (5 * 8 + 2 = 42), and the length 0 says that
    // the quota message is there but empty. The other fields are zero and leave no bytes.
    EXPECT_EQ(offline_file_list_all_message(empty).SerializeAsString(), std::string("\x2A\x00", 2));
    // The shorter list message has its quota in field 2, which gives the key 0x12 (2 * 8 + 2 =
    // 18).
    EXPECT_EQ(offline_file_list_message(empty).SerializeAsString(), std::string("\x12\x00", 2));

    vfs::provider::OfflineFileList list;
    list.page = 2;
    // Negative counts are clamped to 0 here too, so clients do not see a huge page count.
    list.page_count = -1;
    list.quota_surplus = 8;
    list.quota_count = 10;
    list.files.resize(3);
    const auto message = offline_file_list_all_message(list);
    EXPECT_EQ(message.page(), 2U);
    EXPECT_EQ(message.page_count(), 0U);
    EXPECT_EQ(message.quota().surplus(), 8U);
    EXPECT_EQ(message.offline_files_size(), 3);
}

TEST(StorageMessage, MembershipsAndStatistics) {
    // The first entry has everything and the second has neither a description nor an expiry time.
    // An empty description is left out, so clients see it as absent and not as an empty text.
    const std::vector<vfs::provider::CloudMembership> memberships = {
        {"VIP", "gold", kUnixEpochFileTime + 10 * kFileTimeTicksPerSecond},
        {"basic", "", std::nullopt},
    };
    const auto message = cloud_memberships_message(memberships);
    ASSERT_EQ(message.memberships_size(), 2);
    EXPECT_EQ(message.memberships(0).description(), "gold");
    // Ten seconds' worth of ticks after the Unix epoch come out as 10 seconds.
    EXPECT_EQ(message.memberships(0).expire_time().seconds(), 10);
    EXPECT_FALSE(message.memberships(1).has_description());
    EXPECT_FALSE(message.memberships(1).has_expire_time());

    vfs::provider::FileDetailProperties properties;
    properties.file_count = 3;
    // Set to true so that the search below means something: a false flag might be missing from the
    // bytes just because it is the default.
    properties.reserved_flag = true;
    properties.is_marked = true;
    properties.path = "/a/b";
    const auto details = file_detail_properties_message(properties);
    EXPECT_EQ(details.cloud_path(), "/a/b");
    EXPECT_TRUE(details.is_marked());
    // 0x20 is the key of field 4 as a varint (4 * 8 + 0 = 32), but it is also a space and the
    // number 32. The search works only because no other value here contains that byte, so keep
    // spaces out of the path and avoid a count of 32.
    EXPECT_EQ(details.SerializeAsString().find('\x20'), std::string::npos) << "field 4 is never written";

    // The three numbers differ, so the result shows that the second member is the used space. In
    // the next line the third member is the renamed count.
    EXPECT_EQ(space_info_message({100, 40, 60}).used_space(), 40U);
    EXPECT_EQ(cloud_events_message({1, 2, 3}).renamed_count(), 3U);
}

TEST(Timestamps, FromFiletime) {
    struct Case {
        FileTime time;
        std::int64_t seconds;
        std::int32_t nanos;
    };
    const FileTime epoch = kUnixEpochFileTime;
    // A tick is 100 ns, so 15 ticks give 1500 ns. Nanos never go below zero: one tick before the
    // epoch is second -1 plus 999,999,900 ns. Time 0 lies 11,644,473,600 seconds before the Unix
    // epoch. The largest file time is beyond what a Timestamp may hold, so it is clamped to the
    // last tick of the year 9999.
    for (const Case& c : std::vector<Case>{
             {epoch, 0, 0},
             {epoch + 15, 0, 1500},
             {epoch - 1, -1, 999'999'900},
             {epoch - kFileTimeTicksPerSecond, -1, 0},
             {0, -11'644'473'600, 0},
             {std::numeric_limits<FileTime>::max(), 253'402'300'799, 999'999'900},
         }) {
        SCOPED_TRACE(c.time);
        const auto timestamp = timestamp_from_filetime(c.time);
        EXPECT_EQ(timestamp.seconds(), c.seconds);
        EXPECT_EQ(timestamp.nanos(), c.nanos);
    }
}

TEST(Timestamps, ToFiletime) {
    struct Case {
        std::int64_t seconds;
        std::int32_t nanos;
        FileTime time;
    };
    const FileTime epoch = kUnixEpochFileTime;
    const FileTime second = kFileTimeTicksPerSecond;
    // Nanos outside their normal range are carried over, not refused: 1 s plus 1,500,000,000 ns is
    // 2.5 s. Parts of a tick round down, so -1 ns gives the tick before the epoch and not the
    // epoch itself. Times before file time 0 give 0, and the extreme second counts must saturate
    // without overflowing when they are multiplied into ticks.
    for (const Case& c : std::vector<Case>{
             {0, 0, epoch},
             {1, 1'500'000'000, epoch + 2 * second + second / 2},
             {0, -1, epoch - 1},
             {-1, 999'999'900, epoch - 1},
             {-11'644'473'601, 0, 0},
             {std::numeric_limits<std::int64_t>::min(), 0, 0},
             {std::numeric_limits<std::int64_t>::max(), 0, std::numeric_limits<FileTime>::max()},
         }) {
        SCOPED_TRACE(c.seconds);
        google::protobuf::Timestamp timestamp;
        timestamp.set_seconds(c.seconds);
        timestamp.set_nanos(c.nanos);
        EXPECT_EQ(filetime_from_timestamp(timestamp), c.time);
    }
}

}  // namespace
}  // namespace cloudapi::grpc_server
