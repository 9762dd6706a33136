#include "storages/api115/events/uploads.hpp"

#include <utility>

#include "storages/api115/removal_error.hpp"
#include "kit/logging/logging.hpp"
#include "transfers/queue/upload_hashes.hpp"
#include "kit/strict_json.hpp"
#include "storages/api115/log_target.hpp"

namespace cloudapi::storages::api115::events {

using kit::CoreError;
using kit::ErrorKind;
using kit::OrderedJson;
using kit::RapidUploadFailure;
using kit::Result;
using kit::Task;
using kit::VoidResult;
using kit::fail;
using kit::make_error;
using kit::parse_strict_json;
using kit::read_optional;
using kit::read_required;
using transfers::queue::TransferTask;
using transfers::queue::prepare_upload_source;
using vfs::entry::EntryPtr;
using vfs::entry::HashKind;

namespace {


VoidResult expect_object(const OrderedJson& value, std::string_view what) {
    if (value.is_object()) return {};
    return fail(make_error(ErrorKind::JsonError, std::string(what) + ": expected an object"));
}

Result<OssCallbackInfo> read_callback(const OrderedJson& value) {
    if (auto object = expect_object(value, "callback"); !object) return fail(std::move(object.error()));
    OssCallbackInfo info;
    auto callback = read_required<std::string>(value, "callback");
    if (!callback) return fail(std::move(callback.error()));
    auto variables = read_required<std::string>(value, "callback_var");
    if (!variables) return fail(std::move(variables.error()));
    info.callback = std::move(*callback);
    info.callback_var = std::move(*variables);
    return info;
}

Result<FastToken> read_token(const OrderedJson& value) {
    if (auto object = expect_object(value, "FastToken"); !object) return fail(std::move(object.error()));
    FastToken token;
    auto callback_field = value.find("callback");
    if (callback_field == value.end()) return fail(make_error(ErrorKind::JsonError, "missing field callback"));
    auto callback = read_callback(*callback_field);
    if (!callback) return fail(std::move(callback.error()));
    token.callback = std::move(*callback);
    auto bucket = read_required<std::string>(value, "bucket");
    if (!bucket) return fail(std::move(bucket.error()));
    token.bucket = std::move(*bucket);
    auto object = read_required<std::string>(value, "object");
    if (!object) return fail(std::move(object.error()));
    token.object = std::move(*object);
    auto uploadid = read_optional<std::string>(value, "uploadid");
    if (!uploadid) return fail(std::move(uploadid.error()));
    token.uploadid = std::move(*uploadid);
    auto sha1 = read_optional<std::string>(value, "file_sha1");
    if (!sha1) return fail(std::move(sha1.error()));
    token.file_sha1 = std::move(*sha1);
    return token;
}

}  // namespace

Result<FastToken> read_fast_token(std::string_view text) {
    auto parsed = parse_strict_json(text);
    if (!parsed) return fail(ErrorKind::InvalidJsonString, std::string(text));
    auto token = read_token(*parsed);
    if (!token) return fail(ErrorKind::InvalidJsonString, std::string(text));
    return token;
}

Task<VoidResult> rapid_upload_115(EntryPtr entry, bool allowed, TransferTask& task) {
    if (!entry->get_parent()) {
        co_return fail(ErrorKind::NotFound,
                       "115 rapid upload " + entry->get_path() + " failed, parent entry not found");
    }
    if (!allowed) {
        co_return fail(CoreError::rapid_upload(RapidUploadFailure::Case::CantRapidUpload, "rapid upload is disabled"));
    }
    auto sha1 = co_await prepare_upload_source(entry, HashKind::Sha1, task);
    if (!sha1) co_return std::unexpected(sha1.error());
    // The upload-info request is retired: no file gets past it.
    co_return fail(CoreError::rapid_upload(RapidUploadFailure::Case::Server,
                                           "can't get upload info " + removal_error().display()));
}

Task<VoidResult> upload_115(EntryPtr entry, bool allowed, TransferTask& task) {
    if (!allowed) co_return co_await upload_with_webapi(std::move(entry));
    std::optional<FastToken> token;
    if (auto saved = entry->get_upload_info_string()) {
        auto read = read_fast_token(*saved);
        if (read) {
            token = std::move(*read);
        } else {
            TV_WARN(kTarget, "upload file {} error in decoding upload_info_string {}", entry->get_path(), *saved);
        }
    }
    co_return co_await upload_to_oss(std::move(entry), task, std::move(token));
}

Task<VoidResult> upload_with_webapi(EntryPtr entry) {
    if (entry->get_size() > kWebFormUploadLimit) {
        co_return fail(ErrorKind::TooLarge, "upload file size cannot be larger than 5 GB");
    }
    co_return fail(removal_error());
}

Task<VoidResult> upload_to_oss(EntryPtr entry, TransferTask& task, std::optional<FastToken> token) {
    if (token) co_return fail(removal_error());
    co_return co_await rapid_upload_115(std::move(entry), true, task);
}

}  // namespace cloudapi::storages::api115::events
