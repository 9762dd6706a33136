// The 115 storages' reply readers, fed a reply body as the storage gets
// it: the reply envelopes (either shape, and the judge that picks between
// record and envelope), file lists, search results, path records, the
// download-address maps with the expiry and rebuilding of the address
// they carry, shared folders, offline-download answers, activity and
// change-notice records, the lenient fields over any parsed value, the
// cipher constants file, and the QR-code sign-in's token, scan status and
// login replies.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "storages/api115/cipher.hpp"
#include "storages/api115/download_url.hpp"
#include "storages/api115/qr_replies.hpp"
#include "storages/api115/events/change_notice.hpp"
#include "storages/api115/events/life_records.hpp"
#include "storages/api115/shared_dirs.hpp"
#include "storages/api115_common/download_address.hpp"
#include "storages/api115_common/file_list.hpp"
#include "storages/api115_common/lenient_fields.hpp"
#include "storages/api115_common/path_records.hpp"
#include "storages/api115_common/record_reader.hpp"
#include "storages/api115_common/reply_envelopes.hpp"
#include "storages/api115_common/url_expiry.hpp"

namespace {

using cloudapi::kit::OrderedJson;

using namespace cloudapi;

void read_parsed(const OrderedJson& value) {
    (void)cloudapi::storages::api115_common::read_file_list_info(value);
    (void)cloudapi::storages::api115_common::read_search_result_item(value);
    (void)cloudapi::storages::api115_common::read_file_list_path_record(value);
    (void)cloudapi::storages::api115_common::deserialize_bool_or_int(value);
    (void)cloudapi::storages::api115_common::deserialize_string_or_number(value);
    (void)cloudapi::storages::api115_common::deserialize_datetime_string(value);
    (void)cloudapi::storages::api115_common::deserialize_timestamp_seconds(value);
    (void)cloudapi::storages::api115_common::deserialize_timestamp_seconds_text(value);
    (void)cloudapi::storages::api115::events::deserialize_life_items(value);
    (void)cloudapi::storages::api115::events::deserialize_behavior_detail_value(value);
    if (auto picked = cloudapi::storages::api115_common::first_download_address(value)) {
        (void)cloudapi::storages::api115_common::parse_url_expire_time(picked->url);
        (void)cloudapi::storages::api115::rebuild_download_url(picked->url);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)cloudapi::storages::api115_common::judge_115_reply(text, cloudapi::storages::api115_common::read_file_list_aps_result);
    (void)cloudapi::storages::api115_common::read_reply_text(text, cloudapi::storages::api115_common::deserialize_file_list_115);
    (void)cloudapi::storages::api115_common::read_reply_text(text, cloudapi::storages::api115_common::deserialize_file_list_paths);
    (void)cloudapi::storages::api115_common::read_reply_text(text, cloudapi::storages::api115_common::read_search_result_list);
    (void)cloudapi::storages::api115_common::parse_cloud115_common_error(text);
    (void)cloudapi::storages::api115_common::parse_cloud115_common_error2(text);
    (void)cloudapi::storages::api115::parse_qr_token_reply(text);
    (void)cloudapi::storages::api115::parse_qr_scan_reply(text);
    (void)cloudapi::storages::api115::parse_qr_login_reply(text);
    (void)cloudapi::storages::api115::read_shared_dir1(text);
    (void)cloudapi::storages::api115::read_shared_dir2(text);
    (void)cloudapi::storages::api115::judge_offline_text(text);
    (void)cloudapi::storages::api115::events::read_behavior_notify_result(text);
    (void)cloudapi::storages::api115::events::read_life_list_result(text);
    (void)cloudapi::storages::api115::events::read_behavior_detail_result(text);
    (void)cloudapi::storages::api115::parse_cloud115_cipher(text);
    (void)cloudapi::storages::api115_common::parse_url_expire_time(text);
    (void)cloudapi::storages::api115::rebuild_download_url(text);
    if (auto value = cloudapi::storages::api115_common::parse_json_value(text)) read_parsed(*value);
    return 0;
}
