/*
 * Turns parsed JSON replies into the typed records that sign-in and the request policy hand on.
 * Each reader opens a RecordReader over the value with the member names it knows and a name for
 * the record, returns the failure if that does not open, then fills a plain struct member by
 * member. Nested objects are read by passing another reader to required_with or optional_with, or
 * by opening a second RecordReader on the member's value. The readers keep no state between calls,
 * so their order is free. Helpers that only serve other readers here sit in the unnamed namespace.
 */
#include "storages/api115_open/open_records.hpp"

#include <utility>

#include "storages/api115_common/lenient_fields.hpp"
#include "storages/api115_common/record_reader.hpp"

namespace cloudapi::storages::api115_open {

using kit::ErrorKind;
using kit::OrderedJson;
using kit::Result;
using kit::fail;
using kit::make_error;

using api115_common::read_array_of;
using api115_common::RecordReader;

Result<DeviceCodeToTokenData> read_device_code_to_token_data(const OrderedJson& value) {
    auto record = RecordReader::open(value, {"access_token", "refresh_token", "expires_in"}, "DeviceCodeToTokenData");
    if (!record) return fail(std::move(record.error()));
    DeviceCodeToTokenData data;
    TV_READ_MEMBER(data.access_token, record->required<std::string>("access_token"));
    TV_READ_MEMBER(data.refresh_token, record->required<std::string>("refresh_token"));
    // A lifetime, not a moment: sign-in adds it to the current Unix time to get the expiry it
    // stores.
    TV_READ_MEMBER(data.expires_in, record->required<std::uint64_t>("expires_in"));
    return data;
}

// Two members only: this answer carries no refresh token, so a caller cannot build a full token
// triple from it.
Result<GetAccessTokenResult> read_get_access_token_result(const OrderedJson& value) {
    auto record = RecordReader::open(value, {"access_token", "expires_in"}, "GetAccessTokenResult");
    if (!record) return fail(std::move(record.error()));
    GetAccessTokenResult result;
    TV_READ_MEMBER(result.access_token, record->required<std::string>("access_token"));
    TV_READ_MEMBER(result.expires_in, record->required<std::uint64_t>("expires_in"));
    return result;
}

namespace {

Result<SpaceFigure> read_space_figure(const OrderedJson& value) {
    auto record = RecordReader::open(value, {"size", "size_format"}, "SpaceInfo");
    if (!record) return fail(std::move(record.error()));
    SpaceFigure figure;
    // Held as a double, so whole numbers above 2^53 may lose their last digits; fit for display,
    // not for exact sums.
    TV_READ_MEMBER(figure.size, record->required<double>("size"));
    TV_READ_MEMBER(figure.size_format, record->optional<std::string>("size_format"));
    return figure;
}

Result<PathItem> read_path_item(const OrderedJson& value) {
    auto record = RecordReader::open(value, {"file_id", "file_name"}, "PathItem");
    if (!record) return fail(std::move(record.error()));
    PathItem item;
    // The id may arrive as a string or as a number; both end up as the same unsigned integer.
    // Contrast read_create_folder_result, which keeps its file_id as text.
    TV_READ_MEMBER(item.file_id, record->required_with("file_id", api115_common::deserialize_string_or_number));
    TV_READ_MEMBER(item.file_name, record->required<std::string>("file_name"));
    return item;
}

// uid, time and sign are sent back unchanged with each status query of the QR sign-in, while
// qrcode is the text handed to the user interface. All four are required, since the sign-in cannot
// go on without any of them.
Result<AuthDeviceCodeData> read_auth_device_code_data(const OrderedJson& value) {
    auto record = RecordReader::open(value, {"uid", "time", "qrcode", "sign"}, "AuthDeviceCodeData");
    if (!record) return fail(std::move(record.error()));
    AuthDeviceCodeData data;
    TV_READ_MEMBER(data.uid, record->required<std::string>("uid"));
    TV_READ_MEMBER(data.time, record->required<std::uint64_t>("time"));
    TV_READ_MEMBER(data.qrcode, record->required<std::string>("qrcode"));
    TV_READ_MEMBER(data.sign, record->required<std::string>("sign"));
    return data;
}

Result<QrCodeStatusData> read_qr_code_status_data(const OrderedJson& value) {
    auto record = RecordReader::open(value, {"msg", "status", "version"}, "QrCodeStatusData");
    if (!record) return fail(std::move(record.error()));
    QrCodeStatusData data;
    TV_READ_MEMBER(data.msg, record->optional<std::string>("msg"));
    // poll_until_confirmed acts on this number: 1 reports msg and keeps waiting, 2 ends the wait
    // with success, and another value ends the sign-in with a failure.
    TV_READ_MEMBER(data.status, record->required<std::int32_t>("status"));
    // Read into a local and dropped, as QrCodeStatusData has no field for it. The read still
    // counts: a version that is missing or not text makes the whole data unreadable.
    std::string version;
    TV_READ_MEMBER(version, record->required<std::string>("version"));
    return data;
}

}  // namespace

// Flattens two nested objects, rt_space_info and vip_info, into one UserInfo. Both sign-in paths
// depend on this reader, so a member made required here can stop an account from being added.
Result<UserInfo> read_user_info(const OrderedJson& value) {
    auto record = RecordReader::open(value, {"user_id", "user_name", "rt_space_info", "vip_info"}, "UserInfo");
    if (!record) return fail(std::move(record.error()));
    UserInfo info;
    // Sign-in writes this number in decimal and uses the result as the account's user name.
    TV_READ_MEMBER(info.user_id, record->required<std::uint64_t>("user_id"));
    TV_READ_MEMBER(info.user_name, record->optional<std::string>("user_name"));
    // get lends a pointer into value rather than a copy, and gives null both for an absent member
    // and for a JSON null. Both cases are therefore reported as a missing field, and the pointer
    // must be checked before it is opened.
    const OrderedJson* space = record->get("rt_space_info");
    if (!space) return fail(make_error(ErrorKind::JsonError, "missing field rt_space_info"));
    auto space_record = RecordReader::open(*space, {"all_total", "all_remain", "all_use"}, "RtSpaceInfo");
    if (!space_record) return fail(std::move(space_record.error()));
    TV_READ_MEMBER(info.all_total, space_record->required_with("all_total", read_space_figure));
    TV_READ_MEMBER(info.all_remain, space_record->required_with("all_remain", read_space_figure));
    TV_READ_MEMBER(info.all_use, space_record->required_with("all_use", read_space_figure));
    // Required in the same way as the space figures: without vip_info the user info as a whole
    // fails to read, even if everything above was read well.
    const OrderedJson* vip = record->get("vip_info");
    if (!vip) return fail(make_error(ErrorKind::JsonError, "missing field vip_info"));
    auto vip_record = RecordReader::open(*vip, {"level_name", "expire"}, "VipInfo");
    if (!vip_record) return fail(std::move(vip_record.error()));
    TV_READ_MEMBER(info.level_name, vip_record->required<std::string>("level_name"));
    TV_READ_MEMBER(info.expire, vip_record->required<std::uint64_t>("expire"));
    return info;
}

// Here state, count and message sit beside data, so value has to be the whole reply and not the
// data taken out of an envelope.
Result<FileList> read_file_list(const OrderedJson& value) {
    auto record = RecordReader::open(value, {"data", "count", "state", "cid", "message"}, "FileList");
    if (!record) return fail(std::move(record.error()));
    FileList list;
    TV_READ_MEMBER(list.data, record->required_with("data", api115_common::deserialize_file_list_115));
    TV_READ_MEMBER(list.count, record->required<std::uint64_t>("count"));
    // Stored but not judged: a listing with a false state still reads as a FileList, so the caller
    // has to look at state itself.
    TV_READ_MEMBER(list.state, record->required<bool>("state"));
    TV_READ_MEMBER(list.cid, record->optional<std::uint64_t>("cid"));
    TV_READ_MEMBER(list.message, record->optional<std::string>("message"));
    return list;
}

// Both members stay text, so the id can be passed on exactly as it came.
Result<CreateFolderResult> read_create_folder_result(const OrderedJson& value) {
    auto record = RecordReader::open(value, {"file_id", "file_name"}, "CreateFolderResult");
    if (!record) return fail(std::move(record.error()));
    CreateFolderResult result;
    TV_READ_MEMBER(result.file_id, record->required<std::string>("file_id"));
    TV_READ_MEMBER(result.file_name, record->required<std::string>("file_name"));
    return result;
}

Result<FolderDetailProperties> read_folder_detail_properties(const OrderedJson& value) {
    auto record =
        RecordReader::open(value, {"count", "size", "folder_count", "is_mark", "paths"}, "FolderDetailProperties");
    if (!record) return fail(std::move(record.error()));
    FolderDetailProperties properties;
    // count and folder_count accept a string or a number and become integers, whereas size and
    // is_mark are taken as text and left for the caller to interpret.
    TV_READ_MEMBER(properties.count, record->required_with("count", api115_common::deserialize_string_or_number));
    TV_READ_MEMBER(properties.size, record->required<std::string>("size"));
    TV_READ_MEMBER(properties.folder_count,
                   record->required_with("folder_count", api115_common::deserialize_string_or_number));
    TV_READ_MEMBER(properties.is_mark, record->required<std::string>("is_mark"));
    // read_array_of also wants the member's name and a reader for one item, so the lambda fixes
    // both to fit the one-argument form optional_with calls. Absent paths leave the field empty
    // instead of failing the record.
    TV_READ_MEMBER(properties.paths, record->optional_with("paths", [](const OrderedJson& paths) {
        return read_array_of(paths, "paths", read_path_item);
    }));
    return properties;
}

// Only data is kept. The other members are still required, so a reply that lacks even errno or
// error is refused before data is looked at.
Result<AuthDeviceCodeResult> read_auth_device_code_result(const OrderedJson& value) {
    auto record = RecordReader::open(value, {"state", "code", "message", "error", "errno", "data"},
                                     "AuthDeviceCodeResult");
    if (!record) return fail(std::move(record.error()));
    [[maybe_unused]] std::int32_t number = 0;  // read to check its kind only
    std::string text;
    TV_READ_MEMBER(number, record->required<std::int32_t>("state"));
    TV_READ_MEMBER(number, record->required<std::int32_t>("code"));
    TV_READ_MEMBER(text, record->required<std::string>("message"));
    TV_READ_MEMBER(text, record->required<std::string>("error"));
    TV_READ_MEMBER(number, record->required<std::int32_t>("errno"));
    AuthDeviceCodeResult result;
    // Absent data is not a failure at this level; login_115open_qrcode checks for it and ends with
    // "No data in response".
    TV_READ_MEMBER(result.data, record->optional_with("data", read_auth_device_code_data));
    return result;
}

// Asks for fewer members than the device-code reader: error and errno are not expected in a status
// reply.
Result<QrCodeStatus> read_qr_code_status(const OrderedJson& value) {
    auto record = RecordReader::open(value, {"state", "code", "message", "data"}, "QrCodeStatus");
    if (!record) return fail(std::move(record.error()));
    [[maybe_unused]] std::int32_t number = 0;  // read to check its kind only
    std::string text;
    TV_READ_MEMBER(number, record->required<std::int32_t>("state"));
    TV_READ_MEMBER(number, record->required<std::int32_t>("code"));
    TV_READ_MEMBER(text, record->required<std::string>("message"));
    QrCodeStatus status;
    // To poll_until_confirmed, a reply without data and a reply that does not read mean the same:
    // sleep a second and ask again.
    TV_READ_MEMBER(status.data, record->optional_with("data", read_qr_code_status_data));
    return status;
}

}  // namespace cloudapi::storages::api115_open
