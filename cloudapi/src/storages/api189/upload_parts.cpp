// The slice upload: the service is asked which slices it already holds,
// the others go up concurrently (each to an address the service hands out
// for it), and the commit creates the file. The upload state stays in the
// entry until the commit succeeds, so a failed run resumes with the slices
// still missing.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "storages/api189/records.hpp"
#include "storages/api189/request.hpp"
#include "storages/api189/upload_state.hpp"
#include "vfs/entry/read.hpp"
#include "http_client/http_client.hpp"
#include "http_client/redact.hpp"
#include "kit/logging/logging.hpp"
#include "transfers/queue/transfer_task.hpp"
#include "kit/runtime.hpp"
#include "kit/strict_json.hpp"
#include "kit/task_group.hpp"

namespace cloudapi::storages::api189 {

using http_client::HttpClient;
using http_client::HttpHeaders;
using http_client::HttpRequest;
using http_client::get_http_client;
using http_client::http_client_pool;
using kit::CoreError;
using kit::ErrorKind;
using kit::OrderedJson;
using kit::RapidUploadFailure;
using kit::Result;
using kit::Task;
using kit::TaskGroup;
using kit::VoidResult;
using kit::current_runtime;
using kit::expect_record;
using kit::fail;
using kit::parse_strict_json;
using kit::read_required;
using kit::record_field;
using kit::throttler_consume;
using transfers::queue::TransferTask;
using vfs::entry::EntryPtr;
using vfs::entry::TextCell;
using vfs::entry::entry_read;
using vfs::provider::CloudAPIDownloaderConfig;

namespace {

constexpr ErrorKind kPartsReplyKind = ErrorKind::InvalidJsonString;
// Slices in flight when the account's setting says 0.
constexpr std::uint8_t kDefaultUploadThreads = 2;

// A reply that does not read, quoted as a redacted excerpt: slice address
// replies carry signed addresses and headers.
CoreError unreadable_reply(const std::string& body) {
    return CoreError(ErrorKind::InvalidJsonString, http_client::reply_excerpt(body));
}

// What the slices of one run share, read only while they run.
struct SliceRun {
    // upload() fills these fields before it starts any worker; after that only the counter below
    // changes.
    EntryPtr entry;
    std::uint64_t fh = 0;
    std::string path;
    std::uint64_t size = 0;
    std::string upload_id;
    std::uint64_t slice_size = 0;
    std::string base;
    bool family = false;
    std::shared_ptr<HttpClient> api_client;
    std::shared_ptr<HttpClient> data_client;
    Cloud189LoginInfo login;
    // Borrowed from the caller of upload(), which joins the workers before it goes on to the
    // commit.
    TransferTask* task = nullptr;
    // The slices to send, ascending, and the next one to start.
    std::vector<std::pair<std::uint64_t, std::string>> parts;
    // The atomic increment gives each index to exactly one worker. It may run past the end: 5
    // slices sent by 2 workers leave it at 7.
    std::atomic<std::size_t> next = 0;
};

}  // namespace

// Returns the list as the service wrote it, for cloud189_held_parts to take apart. Every defect in
// the reply, from broken JSON to a missing field, gives the same InvalidJsonString error with an
// excerpt.
Result<std::string> read_189_uploaded_parts(const std::string& body) {
    auto json = parse_strict_json(body, kPartsReplyKind);
    if (!json || !expect_record(*json, "GetUploadedPartsInfoResponse", true, kPartsReplyKind)) {
        return fail(unreadable_reply(body));
    }
    auto code = read_required<std::string>(*json, "code", kPartsReplyKind, 0);
    const OrderedJson* data = record_field(*json, "data", 1);
    if (!code || !data || !expect_record(*data, "data", true, kPartsReplyKind)) return fail(unreadable_reply(body));
    auto id = read_required<std::string>(*data, "uploadFileId", kPartsReplyKind, 0);
    auto list = read_required<std::string>(*data, "uploadedPartList", kPartsReplyKind, 1);
    if (!id || !list) return fail(unreadable_reply(body));
    return std::move(*list);
}

// "1,x,,3" -> {1, 0, 0, 3}: a piece that is no number counts as 0.
std::vector<std::uint64_t> cloud189_held_parts(std::string_view list) {
    // Slices are numbered from 1, so the zeros left by unreadable pieces match no slice, and such
    // a slice is sent again rather than skipped. An empty list gives {0}, which likewise means
    // nothing is held.
    std::vector<std::uint64_t> out;
    for (;;) {
        const auto comma = list.find(',');
        std::string_view piece = list.substr(0, comma);
        // from_chars takes no leading plus sign, so one is removed first: "+3" counts as 3, while
        // "++3" still counts as 0.
        if (piece.starts_with('+')) piece.remove_prefix(1);
        std::uint64_t number = 0;
        const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), number);
        // The number must use up the whole piece, so "12a" gives 0, as does a value too large for
        // 64 bits.
        out.push_back(!piece.empty() && ec == std::errc{} && end == piece.data() + piece.size() ? number : 0);
        // Tested after the push, so the text behind the last comma counts as a piece as well: "1,"
        // gives {1, 0}.
        if (comma == std::string_view::npos) return out;
        list.remove_prefix(comma + 1);
    }
}

// Picks the address filed under "partNumber_" and the slice number, such as "partNumber_7" for
// slice 7. A well-formed reply without that key is NotFound, which keeps it apart from a reply
// that cannot be read.
Result<Cloud189UploadUrl> read_189_upload_url(const std::string& body, std::uint64_t part) {
    auto json = parse_strict_json(body, kPartsReplyKind);
    if (!json || !expect_record(*json, "GetUploadUrlResponse", true, kPartsReplyKind)) {
        return fail(unreadable_reply(body));
    }
    auto code = read_required<std::string>(*json, "code", kPartsReplyKind, 0);
    const OrderedJson* urls = record_field(*json, "uploadUrls", 1);
    if (!code || !urls || !urls->is_object()) return fail(unreadable_reply(body));
    std::optional<Cloud189UploadUrl> found;
    for (const auto& [key, info] : urls->items()) {
        // Each item is checked, not just the wanted one, so a malformed address for another slice
        // refuses the whole reply.
        if (!expect_record(info, key, true, kPartsReplyKind)) return fail(unreadable_reply(body));
        auto url = read_required<std::string>(info, "requestURL", kPartsReplyKind, 0);
        auto headers = read_required<std::string>(info, "requestHeader", kPartsReplyKind, 1);
        if (!url || !headers) return fail(unreadable_reply(body));
        if (key == "partNumber_" + std::to_string(part)) found = Cloud189UploadUrl{std::move(*url), std::move(*headers)};
    }
    if (!found) return fail(ErrorKind::NotFound, fmt::format("upload url not found for part {}", part));
    return std::move(*found);
}

// "a=1&b=2": pieces of exactly one "=" become headers, others are ignored.
HttpHeaders cloud189_slice_headers(std::string_view text) {
    // From "a=1&b&c=" this sets a to 1 and c to an empty value, and skips b. An empty text gives
    // no headers.
    HttpHeaders headers;
    for (;;) {
        const auto amp = text.find('&');
        const std::string_view piece = text.substr(0, amp);
        const auto eq = piece.find('=');
        if (eq != std::string_view::npos && piece.find('=', eq + 1) == std::string_view::npos) {
            headers.set(std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1)));
        }
        if (amp == std::string_view::npos) return headers;
        text.remove_prefix(amp + 1);
    }
}

namespace {

// Carries one slice through all its steps: ask for its address, read its bytes, send them, count
// them. The address is requested first, so a refusal at that point costs no read of the file. Each
// step's failure ends the slice at once, with no retry here.
Task<VoidResult> upload_189_part(std::shared_ptr<SliceRun> run, std::uint64_t part, std::string part_md5) {
    Cloud189Call call;
    call.url = run->base + "/getMultiUploadUrls";
    call.family = run->family;
    // The service receives the slice number and its Base64 MD5 as one value: slice 3 is sent as
    // "3-" followed by the MD5.
    call.params = Cloud189Params{{"uploadFileId", run->upload_id}, {"partInfo", fmt::format("{}-{}", part, part_md5)}};
    // Signed with the run's copy of the session and sent once: a slice
    // never renews the session.
    auto request = build_189_request(call, run->login);
    if (!request) co_return fail(request.error());
    auto reply = co_await run->api_client->send(std::move(*request));
    if (!reply) co_return fail(reply.error());
    // Read before the status is looked at, since a refusal explains itself in its body, from which
    // the error is built.
    auto body = co_await reply->text(http_client::kRefusalReadLimit);
    if (!body) co_return fail(body.error());
    if (!reply->is_success()) co_return fail(cloud189_reply_error(*body, run->login.user_name));
    auto target = read_189_upload_url(*body, part);
    if (!target) co_return fail(target.error());

    // Slice numbers start at 1, so slice 3 of 10 MiB slices begins at byte 20971520, which is 20
    // MiB.
    const std::uint64_t offset = (part - 1) * run->slice_size;
    // Full size for all slices but the last, which may be shorter: in a 25 MiB file slice 3 has 5
    // MiB.
    const std::uint64_t length = cloud189_slice_length(run->size, run->slice_size, part);
    auto bytes = co_await entry_read(*run->entry, run->fh, offset, length);
    // A read that gives fewer or more bytes than asked becomes an error here, before anything is
    // sent, so a slice of the wrong length never goes up.
    if (bytes && bytes->size() != length) {
        bytes = fail(ErrorKind::InvalidData, fmt::format("{} bytes at offset {} gave {}", length, offset, bytes->size()));
    }
    if (!bytes) {
        TV_WARN(kCloud189Target, "upload file {} read error {}", run->path, bytes.error().diagnostic());
        co_return fail(bytes.error());
    }

    // The slice's whole length is charged to the upload throttler of the shared client pool before
    // the request goes out, so all uploads using that pool draw on one limit.
    co_await throttler_consume(http_client_pool().upload_throttler(), length);
    HttpRequest put;
    put.method = "PUT";
    put.url = std::move(target->url);
    // These headers come from the service together with the address and belong to this one slice.
    put.headers = cloud189_slice_headers(target->headers);
    put.body = std::string(bytes->begin(), bytes->end());
    // The body now holds its own copy. Clearing alone would keep the buffer's capacity, so
    // shrinking follows it, to avoid holding the slice twice while it is being sent.
    bytes->clear();
    bytes->shrink_to_fit();
    auto sent = co_await run->data_client->send(std::move(put));
    if (!sent) co_return fail(sent.error());
    if (sent->is_success()) {
        // Progress grows only after the service has accepted the slice, by its full length.
        co_await run->task->update_transferred_size(run->task->get_transferred_size() + length);
        co_return VoidResult{};
    }
    // Reports the total unchanged: a refused slice adds nothing.
    co_await run->task->update_transferred_size(run->task->get_transferred_size());
    auto refusal = co_await sent->text(http_client::kRefusalReadLimit);
    // If even the refusal's body cannot be read, the reading error serves as the reason. The kind
    // is PermissionDenied whatever the status was.
    const std::string reason = refusal ? http_client::reply_excerpt(*refusal) : refusal.error().display();
    co_return fail(ErrorKind::PermissionDenied, fmt::format("uploading part {} error {}", part, reason));
}

// One of the run's workers: takes the next slice until none is left.
Task<VoidResult> send_slices(std::shared_ptr<SliceRun> run) {
    // The index is taken before it is tested, so a worker stops at its first index beyond the
    // list. A failed slice ends this worker with that error, and it takes no further slice.
    for (std::size_t at = run->next++; at < run->parts.size(); at = run->next++) {
        // No structured bindings in coroutines: g++ 12 miscompiles them.
        const std::uint64_t part = run->parts[at].first;
        std::string md5 = run->parts[at].second;
        if (auto sent = co_await upload_189_part(run, part, std::move(md5)); !sent) co_return sent;
    }
    co_return VoidResult{};
}

}  // namespace

// Runs in a fixed order: get or create the upload state, ask which slices are held, send the
// others, commit, clear the state. A state already in the entry skips the announcement, which is
// how an interrupted upload is resumed without hashing the content again.
Task<VoidResult> Cloud189API::upload(EntryPtr entry, std::uint64_t fh, bool, TransferTask& task) {
    const std::string path = entry->get_path();
    auto state = entry->get_upload_info_string();
    if (!state) {
        auto announced = co_await init_189_upload(entry, task);
        // The announcement has already committed the file in this case, so there is nothing to
        // send.
        if (announced) co_return VoidResult{};
        // Only "send the content" leads on to the slices; any other failure
        // of the announcement is the upload's.
        const auto* rapid = std::get_if<RapidUploadFailure>(&announced.error().payload());
        if (announced.error().kind() != ErrorKind::RapidUpload || !rapid ||
            rapid->kind != RapidUploadFailure::Case::CantRapidUpload) {
            co_return fail(announced.error());
        }
        // Read again because init_189_upload stored the state before it reported CantRapidUpload.
        state = entry->get_upload_info_string();
        if (!state) co_return fail(ErrorKind::NotFound, "upload info not found for " + path);
    }
    // From here on the slice size is the saved one, not one worked out anew, because the saved
    // MD5s and the slices already held were cut by it.
    auto info = parse_189_upload_info(*state);
    if (!info) co_return fail(info.error());

    const auto parent = entry->get_parent();
    if (!parent) co_return fail(ErrorKind::NotFound, fmt::format("upload {} failed, parent entry not found", path));
    const Cloud189Id folder = split_189_id(parent->get_id());
    auto base = cloud189_upload_base(hosts(), folder);
    if (!base) co_return fail(base.error());
    const bool family = folder.family_id.has_value();

    Cloud189Call ask;
    ask.url = *base + "/getUploadedPartsInfo";
    ask.family = family;
    ask.params = Cloud189Params{{"uploadFileId", info->uploadid}};
    auto asked = co_await request_189(*this, std::move(ask));
    if (!asked) co_return fail(asked.error());
    auto held_list = read_189_uploaded_parts(*asked);
    if (!held_list) co_return fail(held_list.error());
    // Matched below against the slices of the saved state; a held number that the state does not
    // list has no effect.
    const auto held = cloud189_held_parts(*held_list);

    const std::uint64_t size = entry->get_size();
    // Clears what an earlier run counted, so that the held bytes added below are not put on top of
    // an old total.
    co_await task.update_transferred_size(0);
    std::uint64_t held_bytes = 0;
    auto run = std::make_shared<SliceRun>();
    for (auto& item : info->part_infos) {
        // For a 25 MiB file in 10 MiB slices with "1,3" held, slices 1 and 3 count 10 + 5 = 15 MiB
        // as done and only slice 2 is queued. The map runs in number order, so the queue is
        // ascending too.
        if (std::find(held.begin(), held.end(), item.first) != held.end()) {
            held_bytes += cloud189_slice_length(size, info->slice_size, item.first);
        } else {
            run->parts.emplace_back(item.first, std::move(item.second));
        }
    }
    co_await task.update_transferred_size(held_bytes + task.get_transferred_size());

    const CloudAPIDownloaderConfig config = downloader_config();
    run->entry = entry;
    run->fh = fh;
    run->path = path;
    run->size = size;
    run->upload_id = info->uploadid;
    run->slice_size = info->slice_size;
    run->base = *base;
    run->family = family;
    run->api_client = http_client();
    // Slice data goes through a client built with the account's data proxy setting, while address
    // requests use the account's own client.
    run->data_client = get_http_client(false, false, config.data_proxy);
    // Taken after the request for the held slices, so the copy is the session as it stands once
    // that call is done.
    run->login = read_login_info_189();
    run->task = &task;

    // A limit of 0 would put every slice (up to 1999 of them, each held in
    // memory) in flight at once.
    const std::size_t workers = std::min<std::size_t>(
        config.max_upload_threads == 0 ? kDefaultUploadThreads : config.max_upload_threads, run->parts.size());
    // The slice count also caps the workers: for 3 slices a setting of 8 starts 3 and a setting of
    // 0 starts 2. With every slice held there are none, and the upload goes straight to the
    // commit.
    if (workers > 0) {
        TaskGroup group(current_runtime());
        for (std::size_t i = 0; i < workers; ++i) group.spawn(send_slices(run));
        // Leaves before the commit and before the state is cleared, so the next run finds the
        // state and asks again which slices are missing.
        if (auto sent = co_await group.join(); !sent) co_return sent;
    }

    // Reached only when every slice was held or sent. A failed commit keeps the state as well, and
    // a later run can then repeat the commit without resending held slices.
    if (auto committed = co_await commit_189_upload(*this, *entry, *base, info->uploadid, folder.family_id);
        !committed) {
        co_return committed;
    }
    // The file exists: its state must not steer a later upload of new content.
    entry->clear_optional_text(TextCell::UploadInfo);
    co_return VoidResult{};
}

}  // namespace cloudapi::storages::api189
