// Sending a file's bytes: the content-hash creation first; when the
// platform wants the bytes, numbered parts PUT to short-lived addresses,
// then the completion. The state of a part upload lives in the entry's
// upload_info_string and is saved before each part, so a failed or
// interrupted upload resumes with the parts the platform does not hold.
#include <algorithm>
#include <set>
#include <utility>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "transfers/queue/hash_reset.hpp"
#include "storages/aliyundrive_open/aliyundrive_api.hpp"
#include "storages/aliyundrive_open/upload_records.hpp"
#include "storages/aliyundrive_open/upload_state.hpp"
#include "vfs/entry/read.hpp"
#include "vfs/entry/write.hpp"
#include "http_client/redact.hpp"
#include "kit/logging/logging.hpp"
#include "http_client/throttled_put.hpp"
#include "transfers/queue/transfer_task.hpp"
#include "kit/clock.hpp"
#include "kit/filetime.hpp"
#include "storages/aliyundrive_open/log_target.hpp"

namespace cloudapi::storages::aliyundrive_open {

using http_client::HttpHeaders;
using http_client::HttpMethod;
using http_client::send_throttled_put;
using kit::AliyunDriveErrorInfo;
using kit::CoreError;
using kit::ErrorKind;
using kit::FileTime;
using kit::RapidUploadFailure;
using kit::Result;
using kit::Task;
using kit::VoidResult;
using kit::clock;
using kit::fail;
using kit::filetime_from_system_clock;
using kit::format_core_error;
using kit::url_parse_error;
using transfers::queue::TransferTask;
using transfers::queue::reset_entry_hashes;
using vfs::entry::EntryPtr;
using vfs::entry::entry_read;
using vfs::entry::set_upload_info_string;

namespace {

// Tries for one part. A failed or short read uses up a try just as a refused PUT does.
constexpr int kPartAttempts = 3;
// Renewals of one part's address in a row; after them the address is used
// as given and the PUT's answer decides.
constexpr int kMaxRenewalsInARow = 3;
// An address must stay valid this long after now (100 ns ticks: 5 s).
constexpr FileTime kAddressMargin = 50'000'000;

// Both the error kind and the platform's code must match; other refusals leave the entry's hashes
// alone.
bool is_content_hash_refusal(const CoreError& error) {
    const auto* info = std::get_if<AliyunDriveErrorInfo>(&error.payload());
    return error.kind() == ErrorKind::AliyunDriveError && info && info->code == "InvalidParameter.ContentHash";
}

// An address whose expiry can't be read counts as valid and is left for the PUT to judge. One that
// ends in 4 seconds is refused, one that ends in exactly 5 passes.
bool address_valid(const std::string& url) {
    const auto expiry = aliyundrive_link_expiry(url);
    if (!expiry) return true;
    const FileTime now = filetime_from_system_clock(clock().system_now());
    return *expiry >= now + kAddressMargin;
}

}  // namespace

// Makes at most two attempts. The second runs only after a content hash refusal, and its result is
// returned whatever it is.
Task<VoidResult> AliyunDriveOpenAPI::upload(EntryPtr entry, std::uint64_t fh, bool plain, TransferTask& task) {
    auto first = co_await upload_attempt(entry, fh, plain, task);
    if (first || !is_content_hash_refusal(first.error())) co_return first;
    // The platform refused the hash the entry remembered: compute it afresh.
    reset_entry_hashes(*entry);
    co_return co_await upload_attempt(entry, fh, plain, task);
}

// Yields the state of a part upload, or an empty optional when the platform created the file from
// its hash and no bytes are due. A saved state is preferred, so a resumed upload skips the
// creation request; text that can't be decoded is treated as if there were none.
Task<Result<std::optional<FileUploadToken>>> AliyunDriveOpenAPI::upload_token_of(EntryPtr entry, bool plain,
                                                                                 TransferTask& task) {
    if (auto saved = entry->get_upload_info_string()) {
        auto token = decode_upload_token(*saved);
        if (token) co_return std::optional<FileUploadToken>(std::move(*token));
        // The text holds signed part addresses: only its length is logged.
        TV_WARN(kTarget, "upload file {} error in decoding upload_info_string <{} bytes>", entry->get_path(),
                saved->size());
    }
    auto created = co_await rapid_upload(entry, plain, task);
    if (created) co_return std::optional<FileUploadToken>();
    const auto* rapid = std::get_if<RapidUploadFailure>(&created.error().payload());
    // CantRapidUpload is the expected answer when the platform wants the bytes, and the upload
    // state is then read from the entry's cell. Other failures go back to the caller.
    if (!rapid || rapid->kind != RapidUploadFailure::Case::CantRapidUpload) co_return fail(std::move(created.error()));
    auto saved = entry->get_upload_info_string();
    if (!saved) {
        co_return fail(ErrorKind::GeneralFailure,
                       fmt::format("upload file {} error, can't get fasttoken", entry->get_path()));
    }
    auto token = decode_upload_token(*saved);
    if (!token) co_return fail(std::move(token.error()));
    co_return std::optional<FileUploadToken>(std::move(*token));
}

// Removes from the token the parts the platform reports as stored, page by page. The remaining
// parts keep their order, and a reported number that the token lacks changes nothing.
Task<VoidResult> AliyunDriveOpenAPI::drop_stored_parts(const std::string& drive_id,
                                                       FileUploadToken& token) {
    // Empty for the first page, which makes list_uploaded_parts_json leave the marker out.
    std::optional<std::string> marker;
    std::set<std::string> markers_seen;
    for (;;) {
        auto page = co_await call_api_as<ListUploadedPartsResult>(
            "/adrive/v1.0/openFile/listUploadedParts", HttpMethod::Post,
            list_uploaded_parts_json(drive_id, token, marker));
        if (!page) co_return fail(std::move(page.error()));
        for (const auto& stored : page->uploaded_parts) {
            // A part listed without a size is not taken as stored and stays in the list to be
            // sent.
            if (!stored.part_size) continue;
            std::erase_if(token.part_info_list,
                          [&](const FilePartInfo& part) { return part.part_number == stored.part_number; });
        }
        marker = page->next_part_number_marker;
        if (!marker || marker->empty()) co_return VoidResult{};
        // A marker handed out again would list for ever.
        if (!markers_seen.insert(*marker).second) {
            co_return fail(ErrorKind::InvalidData, "aliyundrive listUploadedParts repeated its part number marker");
        }
    }
}

// Uses the token's part list as a work queue: the front part is sent, then removed, until the list
// is empty. If all parts turn out to be stored already, the loop is skipped and only the
// completion is sent.
Task<VoidResult> AliyunDriveOpenAPI::upload_attempt(EntryPtr entry, std::uint64_t fh, bool plain,
                                                    TransferTask& task) {
    const auto client = http_client();
    const auto parent = entry->get_parent();
    if (!parent) {
        co_return fail(ErrorKind::NotFound,
                       fmt::format("aliyundrive rapid upload {} failed, parent entry not found", entry->get_path()));
    }
    auto folder = co_await parse_file_id(parent->get_id());
    if (!folder) co_return fail(std::move(folder.error()));
    // The drive is taken from the parent folder's id, since the entry gets its own platform id
    // only at the end.
    const std::string drive_id = folder->first;

    auto opened = co_await upload_token_of(entry, plain, task);
    if (!opened) co_return fail(std::move(opened.error()));
    // Created from its hash: nothing to send.
    if (!*opened) co_return VoidResult{};
    FileUploadToken token = std::move(**opened);

    if (auto listed = co_await drop_stored_parts(drive_id, token); !listed) {
        // When the stored parts can't be listed, the state is given up, so the next run opens a
        // new upload instead of failing on this one again.
        drop_upload_state(*entry);
        co_return listed;
    }

    // Offsets are computed from this size, so it must be the one the parts were planned with.
    const std::uint64_t part_size = token.part_size.value_or(kDefaultPartSize);
    int renewals_in_a_row = 0;
    while (!token.part_info_list.empty()) {
        // A copy, because a renewal below replaces the whole list.
        const FilePartInfo part = token.part_info_list.front();
        if (!part.upload_url) co_return fail(ErrorKind::InvalidData, "upload part has no upload_url");
        // A malformed address fails here, before the state is saved or file bytes are read.
        if (auto parsed = boost::urls::parse_absolute_uri(*part.upload_url); !parsed) {
            co_return fail(url_parse_error(parsed.error(), *part.upload_url));
        }
        if (!address_valid(*part.upload_url) && renewals_in_a_row < kMaxRenewalsInARow) {
            ++renewals_in_a_row;
            TV_WARN(kTarget, "aliyundrive upload file url expired, reget them");
            // Asks for new addresses for all parts still to be sent. The reply's list takes the
            // place of the old one, and the loop starts again at its front.
            auto renewed = co_await call_api_as<FilePartUrlResult>("/adrive/v1.0/openFile/getUploadUrl",
                                                                   HttpMethod::Post,
                                                                   get_upload_url_json(drive_id, token));
            if (!renewed) co_return fail(std::move(renewed.error()));
            token.part_info_list = std::move(renewed->part_info_list);
            continue;
        }
        // The limit applies to renewals in a row, so a long upload may renew again for later
        // parts.
        renewals_in_a_row = 0;

        // The text still includes the part about to be sent. After an interruption that part is
        // sent again unless the listing shows it as stored.
        auto text = encode_upload_token(token);
        if (!text) co_return fail(std::move(text.error()));
        const std::uint64_t size = entry->get_size();
        // Part numbers start at 1: with 16 MiB parts, part 3 begins at 33554432. Number 0 would
        // wrap the subtraction, which the next check catches.
        const std::uint64_t offset = part_size * (static_cast<std::uint64_t>(part.part_number) - 1);
        if (part.part_number == 0 || offset >= size) {
            // The file is shorter than the upload it belongs to: start afresh.
            drop_upload_state(*entry);
            co_return fail(ErrorKind::InvalidData,
                           fmt::format("upload part {} lies beyond the end of {}", part.part_number, entry->get_path()));
        }
        // The last part takes what is left: in a file of 40000000 bytes, part 3 has 6445568.
        const std::uint64_t length = std::min(part_size, size - offset);
        set_upload_info_string(*entry, *text, true);

        bool done = false;
        std::string last_error;
        // Read failures, short reads and refusals go round again. A PUT that yields no reply at
        // all ends the upload at once, with the saved state kept for a later resume.
        for (int attempt = 0; attempt < kPartAttempts && !done; ++attempt) {
            // Read anew for each try, because the previous body was moved into its PUT.
            auto bytes = co_await entry_read(*entry, fh, offset, length);
            if (!bytes) {
                last_error = format_core_error(bytes.error());
                continue;
            }
            // A short part would complete a file with bytes missing.
            if (bytes->size() != length) {
                last_error = fmt::format("read {} of {} bytes", bytes->size(), length);
                continue;
            }
            // The range end is inclusive: a first part of 16777216 bytes is "bytes=0-16777215".
            HttpHeaders headers{{"Content-Range", fmt::format("bytes={}-{}", offset, offset + length - 1)}};
            std::string body(bytes->begin(), bytes->end());
            auto reply = co_await send_throttled_put(client, *part.upload_url, std::move(headers), std::move(body));
            if (!reply) co_return fail(std::move(reply.error()));
            if (reply->is_success()) {
                // Reports the absolute end of this part, not a running sum, so a resumed upload
                // counts the parts before it.
                co_await task.update_transferred_size(offset + length);
                done = true;
                continue;
            }
            // Reporting the unchanged progress holds the upload while the task is paused.
            co_await task.update_transferred_size(task.get_transferred_size());
            auto answer = co_await reply->text(http_client::kRefusalReadLimit);
            if (!answer) co_return fail(std::move(answer.error()));
            // The platform already holds this part, for instance from an earlier PUT whose answer
            // was lost, so it counts as sent.
            if (auto refused = parse_part_upload_error(*answer); refused && refused->code == "PartAlreadyExist") {
                TV_WARN(kTarget, "part {} upload error: PartAlreadyExist", part.part_number);
                done = true;
                continue;
            }
            last_error = http_client::reply_excerpt(*answer);
        }
        // The state saved above is left in place, so the next run can resume with this part.
        if (!done) {
            co_return fail(ErrorKind::PermissionDenied,
                           fmt::format("uploading part {} error {}", part.part_number, last_error));
        }
        // Removed only once the part is stored. The shorter list is saved when the next part
        // starts; after the last part the saved text still names it until the completion.
        token.part_info_list.erase(token.part_info_list.begin());
    }

    auto completed = co_await call_api_as<FileItem>("/adrive/v1.0/openFile/complete", HttpMethod::Post,
                                                    complete_upload_json(drive_id, token));
    // Dropped whether or not the completion succeeded. drop_upload_state finds the queue's record
    // by the entry's current id, so it has to run before set_id changes that id.
    drop_upload_state(*entry);
    if (!completed) {
        TV_WARN(kTarget, "alinyundrive upload complete error: {}, have to reset the upload",
                format_core_error(completed.error()));
        co_return fail(std::move(completed.error()));
    }
    // Drive and file are joined by an underscore: drive "12" and file "ab" give "12_ab".
    entry->set_id(completed->drive_id + "_" + completed->file_id);
    co_return VoidResult{};
}

}  // namespace cloudapi::storages::aliyundrive_open
