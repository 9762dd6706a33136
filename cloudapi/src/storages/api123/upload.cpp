// Uploads. A file is announced to "/upload/v1/file/create" with its parent,
// stored name, MD5 and size: 123pan either creates it at once from content
// it knows (rapid upload) or opens a session, which is kept as the entry's
// upload info (and in the upload queue's record) so that a later run
// resumes it. The upload then asks which slices the session holds, sends
// every other slice with a PUT to a presigned address (3 attempts each),
// completes the session and, when 123pan completes it in the background,
// polls the result once a second for at most 10 minutes.
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "transfers/queue/hash_reset.hpp"
#include "storages/api123/cloud123_api.hpp"
#include "storages/api123/ids.hpp"
#include "storages/api123/records.hpp"
#include "storages/api123/request.hpp"
#include "vfs/entry/read.hpp"
#include "vfs/entry/write.hpp"
#include "kit/env_tunables.hpp"
#include "http_client/redact.hpp"
#include "kit/logging/logging.hpp"
#include "http_client/throttled_put.hpp"
#include "transfers/queue/transfer_task.hpp"
#include "transfers/queue/upload_hashes.hpp"
#include "transfers/queue/transfer_queue.hpp"
#include "kit/clock.hpp"

namespace cloudapi::storages::api123 {

using http_client::FormFields;
using http_client::HttpClient;
using http_client::HttpHeaders;
using http_client::HttpMethod;
using http_client::send_throttled_put;
using kit::Clock;
using kit::CloudApiErrorInfo;
using kit::CoreError;
using kit::ErrorKind;
using kit::OrderedJson;
using kit::RapidUploadFailure;
using kit::Result;
using kit::Task;
using kit::UploadFailure;
using kit::VoidResult;
using kit::clock;
using kit::dump_compact_json;
using kit::fail;
using kit::parse_unsigned_tunable;
using transfers::queue::TransferTask;
using transfers::queue::prepare_upload_source;
using transfers::queue::reset_entry_hashes;
using transfers::queue::transfer_queue;
using vfs::entry::Entry;
using vfs::entry::EntryPtr;
using vfs::entry::HashKind;
using vfs::entry::TextCell;
using vfs::entry::entry_read;
using vfs::entry::set_upload_info_string;

namespace {

constexpr int kSliceAttempts = 3;
constexpr auto kPollInterval = std::chrono::seconds(1);
constexpr auto kPollLimit = std::chrono::minutes(10);
// The most of a refused slice's reply kept for its error text.
constexpr std::size_t kRefusalBodyLimit = 4096;

OrderedJson session_body(const FileUploadToken& session) {
    OrderedJson body = OrderedJson::object();
    body["preuploadID"] = session.preupload_id;
    return body;
}

// One POST of the upload endpoints with its reply read by `read`; a success
// without data fails as `what` "error, no data".
template <class T>
Task<Result<T>> upload_call(const Cloud123API& api, std::string_view path, const OrderedJson& body,
                            Result<T> (*read)(const OrderedJson&), std::string_view what) {
    auto encoded = dump_compact_json(body);
    if (!encoded) co_return fail(std::move(encoded.error()));
    std::string url = api.api_url(path);
    std::optional<std::string> payload(std::move(*encoded));
    auto reply = co_await request_123(api, HttpMethod::Post, std::move(url), FormFields{}, std::move(payload), read);
    if (!reply) co_return fail(std::move(reply.error()));
    if (!reply->has_value()) co_return fail(no_data_error(what));
    co_return std::move(**reply);
}

// Clears the session when 123pan has dropped it (codes 20000 and 20001), so
// that the next run opens a new one; the entry's stored hashes go too.
void reset_session_on_drop(const Entry& entry, const CoreError& error) {
    if (error.kind() != ErrorKind::CloudApiError) return;
    const auto* info = std::get_if<CloudApiErrorInfo>(&error.payload());
    if (!info || (info->code != "20000" && info->code != "20001")) return;
    reset_entry_hashes(entry);
    Entry target = entry;
    target.clear_optional_text(TextCell::UploadInfo);
    transfer_queue().update_upload_info_in_db(target.get_id());
}

CoreError completion_error(const CoreError& error) {
    return CoreError::upload(UploadFailure::Case::Fatal, "upload_complete error: " + error.diagnostic());
}

// The entry takes the new file's id; its finished session is forgotten.
void finish(Entry& entry, std::uint64_t file_id) {
    entry.set_id(std::to_string(file_id));
    entry.clear_optional_text(TextCell::UploadInfo);
}

// The slice numbers 123pan holds; texts that are no number are passed over.
std::set<std::uint64_t> held_slices(const std::vector<std::string>& parts) {
    std::set<std::uint64_t> held;
    for (const auto& part : parts) {
        if (const auto number = parse_unsigned_tunable<std::uint64_t>(part)) held.insert(*number);
    }
    return held;
}

// Announces the file; success when 123pan created it from known content.
Task<VoidResult> create_file_123(const Cloud123API& api, EntryPtr entry, TransferTask& task) {
    auto md5 = co_await prepare_upload_source(entry, HashKind::Md5, task);
    if (!md5) co_return fail(std::move(md5.error()));
    const auto parent = entry->get_parent();
    if (!parent) {
        co_return fail(ErrorKind::NotFound,
                       fmt::format("upload {} error, the file has no parent folder", entry->get_name()));
    }
    auto parent_id = parse_123_id(parent->get_id());
    if (!parent_id) co_return fail(std::move(parent_id.error()));

    OrderedJson body = OrderedJson::object();
    body["parentFileID"] = *parent_id;
    body["filename"] = entry->get_stored_name();
    body["etag"] = *md5;
    body["size"] = entry->get_size();
    auto created = co_await upload_call(api, "/upload/v1/file/create", body, &read_123_create_result, "create file");
    if (!created) co_return fail(std::move(created.error()));

    if (created->reuse) {
        if (!created->file_id) co_return fail(ErrorKind::GeneralFailure, "create file error, reused without fileID");
        entry->set_id(std::to_string(*created->file_id));
        co_return VoidResult{};
    }
    const FileUploadToken session{created->preupload_id, created->slice_size};
    set_upload_info_string(*entry, write_file_upload_token(session), true);
    co_return fail(CoreError::rapid_upload(RapidUploadFailure::Case::CantRapidUpload,
                                           fmt::format("can't rapid upload {} for now", entry->get_path())));
}

// The session recorded with the entry, or one opened now; none when the
// create step finished the upload by itself.
Task<Result<std::optional<FileUploadToken>>> open_session(const Cloud123API& api, EntryPtr entry,
                                                          TransferTask& task, const std::string& path) {
    if (const auto recorded = entry->get_upload_info_string()) {
        auto session = read_file_upload_token(*recorded);
        if (session) co_return std::optional<FileUploadToken>(std::move(*session));
        TV_WARN(kCloud123LogTarget, "upload file {} uploadstring {} can't be deserialized", path, *recorded);
    }
    auto created = co_await create_file_123(api, entry, task);
    if (created) co_return std::optional<FileUploadToken>();
    const auto* rapid = std::get_if<RapidUploadFailure>(&created.error().payload());
    if (created.error().kind() != ErrorKind::RapidUpload || !rapid ||
        rapid->kind != RapidUploadFailure::Case::CantRapidUpload) {
        co_return fail(std::move(created.error()));
    }
    const auto recorded = entry->get_upload_info_string();
    if (!recorded) {
        co_return fail(ErrorKind::GeneralFailure, fmt::format("upload file {} error, can't get fasttoken", path));
    }
    auto session = read_file_upload_token(*recorded);
    if (!session) co_return fail(std::move(session.error()));
    co_return std::optional<FileUploadToken>(std::move(*session));
}

struct SliceJob {
    std::uint64_t number = 0;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::string url;
};

// Sends one slice in up to 3 attempts on its one presigned address. An
// attempt fails when the read fails or comes short, when no reply comes,
// or when the reply is not a 2xx.
Task<VoidResult> send_slice(EntryPtr entry, std::uint64_t fh, TransferTask& task, const SliceJob& slice,
                            const std::shared_ptr<HttpClient>& client, const std::string& path) {
    std::string last_failure;
    for (int attempt = 0; attempt < kSliceAttempts; ++attempt) {
        auto bytes = co_await entry_read(*entry, fh, slice.offset, slice.length);
        if (bytes && bytes->size() != slice.length) {
            bytes = fail(ErrorKind::InvalidData,
                         fmt::format("read {} error, {} bytes at offset {} gave {}", entry->get_name(),
                                     slice.length, slice.offset, bytes->size()));
        }
        if (!bytes) {
            TV_WARN(kCloud123LogTarget, "upload file {} read error: {}", path, bytes.error().diagnostic());
            last_failure = bytes.error().display();
            continue;
        }
        std::string body(bytes->begin(), bytes->end());
        bytes->clear();
        std::string url = slice.url;
        auto reply = co_await send_throttled_put(client, std::move(url), HttpHeaders{}, std::move(body));
        std::optional<CoreError> failure;
        if (!reply) {
            failure = std::move(reply.error());
        } else if (!reply->is_success()) {
            auto text = co_await reply->text(kRefusalBodyLimit);
            failure = CoreError::http(reply->status(), text ? http_client::reply_excerpt(*text) : std::string());
        }
        if (!failure) co_return VoidResult{};
        TV_WARN(kCloud123LogTarget, "upload file {} part {} error: {}", path, slice.number, failure->diagnostic());
        // Stores nothing new, but holds the upload here while it is paused.
        co_await task.update_transferred_size(task.get_transferred_size());
        last_failure = failure->display();
    }
    co_return fail(ErrorKind::PermissionDenied, fmt::format("uploading part {} error {}", slice.number, last_failure));
}

// Completes the session, polling when 123pan finishes it in the background.
Task<VoidResult> complete_session(const Cloud123API& api, EntryPtr entry, const FileUploadToken& session,
                                  const std::string& path) {
    const OrderedJson body = session_body(session);
    auto completed = co_await upload_call(api, "/upload/v1/file/upload_complete", body, &read_123_complete_result,
                                          "upload complete");
    if (!completed) {
        reset_session_on_drop(*entry, completed.error());
        co_return fail(completion_error(completed.error()));
    }
    if (completed->file_id && completed->completed) {
        finish(*entry, *completed->file_id);
        co_return VoidResult{};
    }
    if (!completed->async) {
        co_return fail(ErrorKind::GeneralFailure, fmt::format("upload file {} error, unknown", path));
    }
    Clock& clk = clock();
    const auto deadline = clk.now() + kPollLimit;
    for (;;) {
        co_await clk.sleep(kPollInterval);
        auto result = co_await upload_call(api, "/upload/v1/file/upload_async_result", body, &read_123_async_result,
                                           "upload async result");
        if (!result) {
            reset_session_on_drop(*entry, result.error());
            co_return fail(completion_error(result.error()));
        }
        if (result->completed && result->file_id) {
            finish(*entry, *result->file_id);
            co_return VoidResult{};
        }
        // The session stays recorded: a later run asks again.
        if (clk.now() >= deadline) {
            co_return fail(CoreError::upload(
                UploadFailure::Case::Recoverable,
                fmt::format("upload file {} error, completion not confirmed within 10 minutes", path)));
        }
    }
}

}  // namespace

Task<VoidResult> Cloud123API::rapid_upload(EntryPtr entry, bool, TransferTask& task) {
    co_return co_await create_file_123(*this, std::move(entry), task);
}

Task<VoidResult> Cloud123API::upload(EntryPtr entry, std::uint64_t fh, bool, TransferTask& task) {
    auto put_client = download_http_client(false);
    const std::string path = entry->get_path();
    auto opened = co_await open_session(*this, entry, task, path);
    if (!opened) co_return fail(std::move(opened.error()));
    if (!opened->has_value()) co_return VoidResult{};
    const FileUploadToken session = std::move(**opened);
    if (session.slice_size == 0) {
        co_return fail(CoreError::upload(UploadFailure::Case::Fatal,
                                         fmt::format("upload file {} error, slice size 0", path)));
    }

    const OrderedJson body = session_body(session);
    auto parts = co_await upload_call(*this, "/upload/v1/file/list_upload_parts", body, &read_123_upload_parts,
                                      "list upload parts");
    if (!parts) {
        co_return fail(CoreError::upload(UploadFailure::Case::Fatal,
                                         "list_upload_parts error: " + parts.error().diagnostic()));
    }
    const std::set<std::uint64_t> held = held_slices(*parts);

    const std::uint64_t size = entry->get_size();
    const std::uint64_t count = size / session.slice_size + (size % session.slice_size != 0 ? 1 : 0);
    auto slice_length = [&](std::uint64_t n) { return std::min(session.slice_size, size - (n - 1) * session.slice_size); };
    std::uint64_t done = 0;
    for (const std::uint64_t n : held) {
        if (n >= 1 && n <= count) done += slice_length(n);
    }
    co_await task.update_transferred_size(done);

    for (std::uint64_t n = 1; n <= count; ++n) {
        if (held.contains(n)) continue;
        OrderedJson url_body = session_body(session);
        url_body["sliceNo"] = n;
        auto url = co_await upload_call(*this, "/upload/v1/file/get_upload_url", url_body, &read_123_presigned_url,
                                        "get upload url");
        if (!url) co_return fail(std::move(url.error()));
        const SliceJob slice{n, (n - 1) * session.slice_size, slice_length(n), std::move(*url)};
        auto sent = co_await send_slice(entry, fh, task, slice, put_client, path);
        if (!sent) co_return sent;
        done += slice.length;
        co_await task.update_transferred_size(done);
    }
    co_return co_await complete_session(*this, std::move(entry), session, path);
}

}  // namespace cloudapi::storages::api123
