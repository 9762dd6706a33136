// The 123pan storage's reply readers, fed a reply body as the storage gets
// it: the reply envelope and the token relay's reply as the request core
// reads them, every record read from the envelope's "data" value (listings, user,
// limits, download and upload addresses, created folders and files, upload
// completion), the saved upload session, the record times and file ids,
// and the lines of an offline-download text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "storages/api123/envelope.hpp"
#include "storages/api123/ids.hpp"
#include "storages/api123/records.hpp"
#include "storages/api123/text_lines.hpp"
#include "kit/strict_json.hpp"

namespace {

using cloudapi::kit::OrderedJson;

using namespace cloudapi;
using cloudapi::storages::api123::parse_123_id;
using cloudapi::storages::api123::parse_123_time;
using cloudapi::storages::api123::read_123_async_result;
using cloudapi::storages::api123::read_123_complete_result;
using cloudapi::storages::api123::read_123_create_qps;
using cloudapi::storages::api123::read_123_create_result;
using cloudapi::storages::api123::read_123_created_dir_id;
using cloudapi::storages::api123::read_123_download_url;
using cloudapi::storages::api123::read_123_envelope;
using cloudapi::storages::api123::read_123_file_list;
using cloudapi::storages::api123::read_123_presigned_url;
using cloudapi::storages::api123::read_123_refresh_result;
using cloudapi::storages::api123::read_123_upload_parts;
using cloudapi::storages::api123::read_123_user_info;
using cloudapi::storages::api123::read_file_upload_token;
using cloudapi::storages::api123::split_offline_lines;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::parse_strict_json;

void read_data(const OrderedJson& data) {
    (void)read_123_file_list(data);
    (void)read_123_user_info(data);
    (void)read_123_create_qps(data);
    (void)read_123_download_url(data);
    (void)read_123_created_dir_id(data);
    (void)read_123_create_result(data);
    (void)read_123_upload_parts(data);
    (void)read_123_presigned_url(data);
    (void)read_123_complete_result(data);
    (void)read_123_async_result(data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto reply = parse_strict_json(text, ErrorKind::InvalidJsonString)) {
        read_data(*reply);
        if (reply->is_object()) {
            if (auto member = reply->find("data"); member != reply->end()) read_data(*member);
        }
    }
    const std::string body(text);
    (void)read_123_envelope(body, [](const OrderedJson& member) { return member.is_object(); });
    (void)read_123_envelope(body, [](const OrderedJson& member) { return read_123_file_list(member).has_value(); });
    (void)read_123_refresh_result(body);
    (void)read_file_upload_token(text);
    (void)parse_123_time(text);
    (void)parse_123_id(text);
    (void)split_offline_lines(text);
    return 0;
}
