#include "storages/api115/qr_replies.hpp"

#include <utility>

#include "storages/api115_common/record_reader.hpp"
#include "kit/strict_json.hpp"

namespace cloudapi::storages::api115 {

using kit::ErrorKind;
using kit::OrderedJson;
using kit::Result;
using kit::fail;
using kit::make_error;
using kit::parse_strict_json;

namespace {

using api115_common::RecordReader;

template <class T, class Reader>
Result<Cloud115Response<T>> read_response(const OrderedJson& value, Reader reader) {
    auto record = RecordReader::open(value, {"state", "code", "message", "data"}, "Cloud115Response");
    if (!record) return fail(std::move(record.error()));
    Cloud115Response<T> response;
    TV_READ_MEMBER(response.state, record->required<std::int64_t>("state"));
    TV_READ_MEMBER(response.code, record->optional<std::int64_t>("code"));
    TV_READ_MEMBER(response.message, record->optional<std::string>("message"));
    TV_READ_MEMBER(response.data, record->optional_with("data", reader));
    return response;
}

Result<QrTokenData> read_token_data(const OrderedJson& value) {
    auto record = RecordReader::open(value, {"uid", "time", "sign", "qrcode"}, "QRTokenData");
    if (!record) return fail(std::move(record.error()));
    QrTokenData data;
    TV_READ_MEMBER(data.uid, record->required<std::string>("uid"));
    TV_READ_MEMBER(data.time, record->required<std::uint64_t>("time"));
    TV_READ_MEMBER(data.sign, record->required<std::string>("sign"));
    TV_READ_MEMBER(data.qrcode, record->optional<std::string>("qrcode"));
    return data;
}

Result<QrScanData> read_scan_data(const OrderedJson& value) {
    auto record = RecordReader::open(value, {"msg", "status", "version"}, "QRScanData");
    if (!record) return fail(std::move(record.error()));
    QrScanData data;
    TV_READ_MEMBER(data.msg, record->optional<std::string>("msg"));
    TV_READ_MEMBER(data.status, record->optional<std::int32_t>("status"));
    TV_READ_MEMBER(data.version, record->optional<std::string>("version"));
    return data;
}

Result<QrLoginData> read_login_data(const OrderedJson& value) {
    auto record = RecordReader::open(value, {"user_id", "user_name"}, "QRLoginData");
    if (!record) return fail(std::move(record.error()));
    QrLoginData data;
    TV_READ_MEMBER(data.user_id, record->required<std::uint64_t>("user_id"));
    TV_READ_MEMBER(data.user_name, record->required<std::string>("user_name"));
    return data;
}

template <class T, class Reader>
Result<Cloud115Response<T>> parse_response(std::string_view body, Reader reader) {
    auto parsed = parse_strict_json(body);
    if (!parsed) return fail(make_error(ErrorKind::JsonError, "not json"));
    return read_response<T>(*parsed, reader);
}

}  // namespace

Result<Cloud115Response<QrTokenData>> parse_qr_token_reply(std::string_view body) {
    return parse_response<QrTokenData>(body, read_token_data);
}

Result<Cloud115Response<QrScanData>> parse_qr_scan_reply(std::string_view body) {
    return parse_response<QrScanData>(body, read_scan_data);
}

Result<Cloud115Response<QrLoginData>> parse_qr_login_reply(std::string_view body) {
    return parse_response<QrLoginData>(body, read_login_data);
}

}  // namespace cloudapi::storages::api115
