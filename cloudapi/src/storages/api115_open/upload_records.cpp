/*
 * Turns the JSON of 115 upload answers into typed records, and the saved state of a pending upload
 * into JSON text and back. Each reader opens a RecordReader with the names it expects, hands an
 * open error on unchanged, and then fills a fresh record field by field. Where an answer wraps an
 * object inside another, a second reader is opened on the inner value. The functions share no
 * state, so they can be called in any order. The two FastToken functions form a pair: the keys one
 * writes are the keys the other reads.
 */
#include "storages/api115_open/upload_records.hpp"

#include <utility>

#include "storages/api115_common/lenient_fields.hpp"
#include "storages/api115_common/record_reader.hpp"

namespace cloudapi::storages::api115_open {

using kit::ErrorKind;
using kit::OrderedJson;
using kit::Result;
using kit::dump_compact_json;
using kit::fail;
using kit::make_error;
using kit::parse_strict_json;

using api115_common::RecordReader;

// Only status is required. The other fields are optional, so a caller has to test each one before
// using it, whatever the status is.
Result<RapidUploadResult> read_rapid_upload_result(const OrderedJson& value) {
    auto record = RecordReader::open(
        value, {"status", "pick_code", "file_id", "sign_key", "sign_check", "bucket", "object"}, "RapidUploadResult");
    if (!record) return fail(std::move(record.error()));
    RapidUploadResult result;
    TV_READ_MEMBER(result.status, record->required<std::int32_t>("status"));
    TV_READ_MEMBER(result.pick_code, record->optional<std::string>("pick_code"));
    TV_READ_MEMBER(result.file_id, record->optional<std::string>("file_id"));
    TV_READ_MEMBER(result.sign_key, record->optional<std::string>("sign_key"));
    TV_READ_MEMBER(result.sign_check, record->optional<std::string>("sign_check"));
    TV_READ_MEMBER(result.bucket, record->optional<std::string>("bucket"));
    TV_READ_MEMBER(result.object, record->optional<std::string>("object"));
    return result;
}

// Flattens two levels into one record: five texts come from the outer object, and the last two
// from the object under its "callback" key.
Result<ResumeUploadInfo> read_resume_upload_info(const OrderedJson& value) {
    auto record = RecordReader::open(value, {"pick_code", "target", "version", "bucket", "object", "callback"},
                                     "ResumeUploadInfo");
    if (!record) return fail(std::move(record.error()));
    ResumeUploadInfo info;
    TV_READ_MEMBER(info.pick_code, record->required<std::string>("pick_code"));
    TV_READ_MEMBER(info.target, record->required<std::string>("target"));
    TV_READ_MEMBER(info.version, record->required<std::string>("version"));
    TV_READ_MEMBER(info.bucket, record->required<std::string>("bucket"));
    TV_READ_MEMBER(info.object, record->required<std::string>("object"));
    const OrderedJson* callback = record->get("callback");
    // The pointer is tested before it is dereferenced below, so an answer without a callback ends
    // as a JsonError.
    if (!callback) return fail(make_error(ErrorKind::JsonError, "missing field callback"));
    // The name "callback" occurs twice: the outer one holds this object, the inner one is a text
    // within it.
    auto inner = RecordReader::open(*callback, {"callback", "callback_var"}, "OSSCallbackInfo");
    if (!inner) return fail(std::move(inner.error()));
    TV_READ_MEMBER(info.callback, inner->required<std::string>("callback"));
    TV_READ_MEMBER(info.callback_var, inner->required<std::string>("callback_var"));
    return info;
}

// Four fields are plain required texts. The expiry is handled apart, because it goes through a
// date-time parser and may be left out of an object.
Result<UploadToken> read_upload_token(const OrderedJson& value) {
    auto record = RecordReader::open(
        value, {"endpoint", "AccessKeySecret", "SecurityToken", "Expiration", "AccessKeyId"}, "UploadToken");
    if (!record) return fail(std::move(record.error()));
    UploadToken token;
    TV_READ_MEMBER(token.endpoint, record->required<std::string>("endpoint"));
    TV_READ_MEMBER(token.access_key_secret, record->required<std::string>("AccessKeySecret"));
    TV_READ_MEMBER(token.security_token, record->required<std::string>("SecurityToken"));
    // Absent gives the epoch; null is no date-time.
    if (value.is_object() && value.contains("Expiration")) {
        // Looked up in the raw value instead of through the reader; the contains test above keeps
        // an absent key from being indexed and leaves the record's default in place.
        TV_READ_MEMBER(token.expiration, api115_common::deserialize_datetime_string(value["Expiration"]));
    } else if (value.is_array()) {
        // In the array form a field is found by position: endpoint is 0, AccessKeySecret 1,
        // SecurityToken 2, Expiration 3. The index must follow the name list given to open above
        // if that order ever changes.
        TV_READ_MEMBER(token.expiration, api115_common::deserialize_datetime_string(value[3]));
    }
    TV_READ_MEMBER(token.access_key_id, record->required<std::string>("AccessKeyId"));
    return token;
}

// Reads the outer envelope first and returns only what lies under "data". The envelope's values
// are dropped, so they do not reach the caller.
Result<OssUploadResultData> read_oss_upload_result(const OrderedJson& value) {
    auto record = RecordReader::open(value, {"code", "state", "message", "data"}, "OSSUploadResult");
    if (!record) return fail(std::move(record.error()));
    [[maybe_unused]] std::int32_t code = 0;  // read to check their kinds only
    [[maybe_unused]] bool state = false;
    std::string message;
    TV_READ_MEMBER(code, record->required<std::int32_t>("code"));
    TV_READ_MEMBER(state, record->required<bool>("state"));
    TV_READ_MEMBER(message, record->required<std::string>("message"));
    const OrderedJson* data = record->get("data");
    if (!data) return fail(make_error(ErrorKind::JsonError, "missing field data"));
    auto inner = RecordReader::open(*data, {"file_id", "file_name", "sha1", "pick_code", "thumb_url"},
                                    "OSSUploadResultData");
    if (!inner) return fail(std::move(inner.error()));
    OssUploadResultData result;
    TV_READ_MEMBER(result.file_id, inner->required<std::string>("file_id"));
    TV_READ_MEMBER(result.file_name, inner->required<std::string>("file_name"));
    TV_READ_MEMBER(result.sha1, inner->required<std::string>("sha1"));
    TV_READ_MEMBER(result.pick_code, inner->required<std::string>("pick_code"));
    // The one field of the inner object that may be missing; the four above are required.
    TV_READ_MEMBER(result.thumb_url, inner->optional<std::string>("thumb_url"));
    return result;
}

// The order of these assignments is the key order of the saved text. A token with size "10",
// target "t", fileid "f", pick code "p" and no upload id gives
// {"file_size":"10","target":"t","fileid":"f","pick_code":"p","upload_id":null}. The size stays a
// text, as in the record.
Result<std::string> serialize_fast_token(const FastToken& token) {
    OrderedJson json = OrderedJson::object();
    json["file_size"] = token.file_size;
    json["target"] = token.target;
    json["fileid"] = token.fileid;
    json["pick_code"] = token.pick_code;
    // Both branches are wrapped in OrderedJson because the conditional operator needs one common
    // type.
    json["upload_id"] = token.upload_id ? OrderedJson(*token.upload_id) : OrderedJson(nullptr);
    return dump_compact_json(json);
}

// Works in two stages, each with its own error: the text must first be strict JSON, then have the
// shape of the record.
Result<FastToken> parse_fast_token(std::string_view text) {
    auto parsed = parse_strict_json(text);
    if (!parsed) return fail(std::move(parsed.error()));
    auto record = RecordReader::open(*parsed, {"file_size", "target", "fileid", "pick_code", "upload_id"}, "FastToken");
    if (!record) return fail(std::move(record.error()));
    FastToken token;
    TV_READ_MEMBER(token.file_size, record->required<std::string>("file_size"));
    TV_READ_MEMBER(token.target, record->required<std::string>("target"));
    TV_READ_MEMBER(token.fileid, record->required<std::string>("fileid"));
    TV_READ_MEMBER(token.pick_code, record->required<std::string>("pick_code"));
    // Optional to match the writer, which stores null when no upload has been started under an id.
    TV_READ_MEMBER(token.upload_id, record->optional<std::string>("upload_id"));
    return token;
}

}  // namespace cloudapi::storages::api115_open
