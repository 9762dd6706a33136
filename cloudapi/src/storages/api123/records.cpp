/*
 * Reads the data values of replies into plain structs and keeps the upload session as a small JSON
 * text. A reader first tests the shape of the value, then reads its members, mostly in a chain of
 * take calls that ends at the first failure, so a half-filled struct is not returned. Some readers
 * also accept an array and pass each member's position as the last argument; those positions must
 * stay in step with the member order. The functions share no state and can be called in any order.
 */
#include "storages/api123/records.hpp"

#include <chrono>
#include <sstream>
#include <utility>

#include <date/date.h>

namespace cloudapi::storages::api123 {

using kit::CoreError;
using kit::ErrorKind;
using kit::FileTime;
using kit::OrderedJson;
using kit::Result;
using kit::expect_record;
using kit::fail;
using kit::filetime_from_unix_seconds;
using kit::kUnixEpochFileTime;
using kit::parse_strict_json;
using kit::read_optional;
using kit::read_required;
using kit::record_field;

namespace {

// Handed to the member reads as well, so that their errors have the same kind as those made here.
constexpr ErrorKind kKind = ErrorKind::InvalidJsonString;

// Unwraps a field reading into `out`; false on failure.
template <class T>
bool take(Result<T> value, T& out) {
    // The error of the value is dropped and `out` keeps its old content. Returning a plain bool
    // lets callers join reads with &&, after which they report one error for the whole record.
    if (!value) return false;
    out = std::move(*value);
    return true;
}

// The message names the member or record, as in "unreadable createAt", and leaves out the value
// found there.
CoreError unreadable(std::string_view what) {
    return CoreError(kKind, "unreadable " + std::string(what));
}

// A time member: absent gives the epoch; present it must be a time text
// (null included: a null time is no time).
Result<FileTime> read_time(const OrderedJson& record, const char* key) {
    const auto found = record.find(key);
    if (found == record.end()) return kUnixEpochFileTime;
    if (!found->is_string()) return fail(unreadable(key));
    return parse_123_time(found->get_ref<const std::string&>());
}

// The thumbnail and the download link may be missing, and missing times become the epoch; the
// other members are required.
Result<Cloud123File> read_file(const OrderedJson& value) {
    if (!value.is_object()) return fail(unreadable("file record"));
    Cloud123File file;
    // The && chain stops at the first member that does not read, and the partly filled record is
    // then thrown away.
    const bool ok = take(read_required<std::uint64_t>(value, "fileID", kKind), file.file_id) &&
                    take(read_required<std::string>(value, "filename", kKind), file.filename) &&
                    take(read_required<std::uint8_t>(value, "type", kKind), file.type) &&
                    take(read_required<std::string>(value, "etag", kKind), file.etag) &&
                    take(read_required<std::uint64_t>(value, "size", kKind), file.size) &&
                    take(read_time(value, "createAt"), file.create_at) &&
                    take(read_time(value, "updateAt"), file.update_at) &&
                    take(read_optional<std::string>(value, "thumbnail", kKind), file.thumbnail) &&
                    take(read_optional<std::string>(value, "downloadUrl", kKind), file.download_url);
    if (!ok) return fail(unreadable("file record"));
    return file;
}

}  // namespace

// Compiled in a batch with other files, g++ inlines date.h's parser deeper
// and takes a seconds field it sets before any use for uninitialized.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
Result<FileTime> parse_123_time(std::string_view text) {
    // The offset moves the instant to UTC, while "CST" is matched as plain text and shifts
    // nothing. "2024-05-01 08:30:00 +0800 CST" is 00:30:00 UTC, which is 1714523400 seconds since
    // the Unix epoch.
    std::istringstream in{std::string(text)};
    std::chrono::sys_seconds instant;
    in >> date::parse("%Y-%m-%d %H:%M:%S %z CST", instant);
    // Parsing stops after the pattern, so the peek is what rejects trailing text such as "CST+1".
    if (in.fail() || in.peek() != std::char_traits<char>::eof()) return fail(unreadable("time"));
    return filetime_from_unix_seconds(instant.time_since_epoch().count());
}
#pragma GCC diagnostic pop

// The total is required even when there are no files. One unreadable record fails the whole page,
// so a listing does not silently lose files.
Result<Cloud123FileList> read_123_file_list(const OrderedJson& data) {
    if (!data.is_object()) return fail(unreadable("file list"));
    Cloud123FileList list;
    if (!take(read_required<std::uint64_t>(data, "total", kKind), list.total)) return fail(unreadable("total"));
    const OrderedJson* files = record_field(data, "fileList");
    // Leaves `files` unset, which the listing code treats like an empty page: the end of the
    // folder.
    if (!files) return list;
    if (!files->is_array()) return fail(unreadable("fileList"));
    // The optional must hold a vector before reserve can be called on it. It also makes an empty
    // "fileList" array a present but empty list, distinct from a missing one.
    list.files.emplace();
    list.files->reserve(files->size());
    for (const auto& value : *files) {
        auto file = read_file(value);
        if (!file) return fail(std::move(file.error()));
        list.files->push_back(std::move(*file));
    }
    return list;
}

// All five members are required. The space figures are signed, so the struct can hold a negative
// one, while the uid is unsigned.
Result<Cloud123UserInfo> read_123_user_info(const OrderedJson& data) {
    if (!data.is_object()) return fail(unreadable("user info"));
    Cloud123UserInfo info;
    const bool ok = take(read_required<std::uint64_t>(data, "uid", kKind), info.uid) &&
                    take(read_required<std::string>(data, "nickname", kKind), info.nickname) &&
                    take(read_required<std::int64_t>(data, "spaceUsed", kKind), info.space_used) &&
                    take(read_required<std::int64_t>(data, "spacePermanent", kKind), info.space_permanent) &&
                    take(read_required<std::int64_t>(data, "spaceTemp", kKind), info.space_temp);
    if (!ok) return fail(unreadable("user info"));
    return info;
}

// The data is keyed by API path, and just the entry for creating files is read. Limits given for
// other paths are ignored, but a missing entry for this one is an error and not "no limit".
Result<Cloud123Qps> read_123_create_qps(const OrderedJson& data) {
    if (!data.is_object()) return fail(unreadable("qps"));
    const OrderedJson* entry = record_field(data, "/upload/v1/file/create");
    if (!entry || !entry->is_object()) return fail(unreadable("qps"));
    Cloud123Qps qps;
    const bool ok = take(read_required<std::uint64_t>(*entry, "duration", kKind), qps.duration) &&
                    take(read_required<std::uint64_t>(*entry, "cnt", kKind), qps.cnt);
    if (!ok) return fail(unreadable("qps"));
    return qps;
}

// A missing or wrongly typed link returns the error of read_required itself, not one made by
// unreadable.
Result<std::string> read_123_download_url(const OrderedJson& data) {
    if (!data.is_object()) return fail(unreadable("download info"));
    return read_required<std::string>(data, "downloadUrl", kKind);
}

Result<std::uint64_t> read_123_created_dir_id(const OrderedJson& data) {
    if (!data.is_object()) return fail(unreadable("mkdir result"));
    return read_required<std::uint64_t>(data, "dirID", kKind);
}

// The numbers after kKind are the positions in the array form: [7,"p",false,1024] reads as file id
// 7, preupload id "p", no reuse and slice size 1024. The file id alone may be absent, so callers
// must test it before use.
Result<Cloud123CreateResult> read_123_create_result(const OrderedJson& data) {
    if (!expect_record(data, "create result", true, kKind)) return fail(unreadable("create result"));
    Cloud123CreateResult result;
    const bool ok = take(read_optional<std::uint64_t>(data, "fileID", kKind, 0), result.file_id) &&
                    take(read_required<std::string>(data, "preuploadID", kKind, 1), result.preupload_id) &&
                    take(read_required<bool>(data, "reuse", kKind, 2), result.reuse) &&
                    take(read_required<std::uint64_t>(data, "sliceSize", kKind, 3), result.slice_size);
    if (!ok) return fail(unreadable("create result"));
    return result;
}

// The members are written in the order that read_file_upload_token uses for its positions. Indent
// -1 keeps the text on one line, as in {"preupload_id":"p","slice_size":1024}. The replace handler
// puts a replacement character in place of invalid UTF-8, where the default handler would throw.
std::string write_file_upload_token(const FileUploadToken& token) {
    OrderedJson value = OrderedJson::object();
    value["preupload_id"] = token.preupload_id;
    value["slice_size"] = token.slice_size;
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<FileUploadToken> read_file_upload_token(std::string_view text) {
    auto value = parse_strict_json(text, kKind);
    FileUploadToken token;
    // The test of `value` must come first: a failed parse has no value to dereference, and && then
    // skips the remaining reads.
    const bool ok = value && expect_record(*value, "upload token", true, kKind) &&
                    take(read_required<std::string>(*value, "preupload_id", kKind, 0), token.preupload_id) &&
                    take(read_required<std::uint64_t>(*value, "slice_size", kKind, 1), token.slice_size);
    if (!ok) return fail(kKind, std::string(text));
    return token;
}

// A missing "parts" member gives an empty list and no error, but a member that is not an array
// fails. The part numbers stay texts, in the order of the reply and with any duplicates, so a
// caller that compares them with numbers must convert one side.
Result<std::vector<std::string>> read_123_upload_parts(const OrderedJson& data) {
    if (!expect_record(data, "upload parts", true, kKind)) return fail(unreadable("upload parts"));
    const OrderedJson* parts = record_field(data, "parts", 0);
    std::vector<std::string> numbers;
    if (!parts) return numbers;
    if (!parts->is_array()) return fail(unreadable("parts"));
    for (const auto& part : *parts) {
        if (!expect_record(part, "part", true, kKind)) return fail(unreadable("part"));
        auto number = read_required<std::string>(part, "partNumber", kKind, 0);
        if (!number) return fail(std::move(number.error()));
        numbers.push_back(std::move(*number));
    }
    return numbers;
}

Result<std::string> read_123_presigned_url(const OrderedJson& data) {
    if (!expect_record(data, "upload url", true, kKind)) return fail(unreadable("upload url"));
    return read_required<std::string>(data, "presignedURL", kKind, 0);
}

// The file id may be absent while both flags are required, so a reply can be read in full and
// still bring no id.
Result<Cloud123CompleteResult> read_123_complete_result(const OrderedJson& data) {
    if (!expect_record(data, "complete result", true, kKind)) return fail(unreadable("complete result"));
    Cloud123CompleteResult result;
    const bool ok = take(read_optional<std::uint64_t>(data, "fileID", kKind, 0), result.file_id) &&
                    take(read_required<bool>(data, "async", kKind, 1), result.async) &&
                    take(read_required<bool>(data, "completed", kKind, 2), result.completed);
    if (!ok) return fail(unreadable("complete result"));
    return result;
}

// There is no async flag in this record, so `completed` sits at position 1 here and at position 2
// in the complete result.
Result<Cloud123AsyncResult> read_123_async_result(const OrderedJson& data) {
    if (!expect_record(data, "async result", true, kKind)) return fail(unreadable("async result"));
    Cloud123AsyncResult result;
    const bool ok = take(read_optional<std::uint64_t>(data, "fileID", kKind, 0), result.file_id) &&
                    take(read_required<bool>(data, "completed", kKind, 1), result.completed);
    if (!ok) return fail(unreadable("async result"));
    return result;
}

}  // namespace cloudapi::storages::api123
