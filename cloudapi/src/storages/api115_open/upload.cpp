// Uploads of a 115 open-platform account: the announcement by content hash
// (with the platform's sign checks), and the resumable multipart upload into
// the object store the platform names, completed by the platform's callback.
// The pending upload's state (FastToken) lives in the entry's upload info and
// in the upload task's stored record.
#include "storages/api115_open/upload.hpp"

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "storages/alioss/multipart.hpp"
#include "storages/alioss/no_such_upload.hpp"
#include "storages/alioss/oss_client.hpp"
#include "storages/api115_common/download_address.hpp"
#include "storages/api115_common/record_reader.hpp"
#include "storages/api115_open/request_policy.hpp"
#include "vfs/entry/read.hpp"
#include "vfs/entry/write.hpp"
#include "kit/logging/logging.hpp"
#include "transfers/queue/transfer_task.hpp"
#include "transfers/queue/upload_hashes.hpp"
#include "kit/clock.hpp"

namespace cloudapi::storages::api115_open {

using http_client::FormFields;
using http_client::HttpClient;
using http_client::HttpHeaders;
using http_client::HttpMethod;
using http_client::get_http_client;
using kit::CoreError;
using kit::ErrorKind;
using kit::FileTime;
using kit::OrderedJson;
using kit::RapidUploadFailure;
using kit::Result;
using kit::Task;
using kit::VoidResult;
using kit::clock;
using kit::fail;
using kit::filetime_from_system_clock;
using kit::kFileTimeTicksPerSecond;
using transfers::queue::TransferTask;
using transfers::queue::prepare_upload_source;
using transfers::queue::sha1_hex_of_range;
using vfs::entry::Entry;
using vfs::entry::EntryPtr;
using vfs::entry::HashKind;
using vfs::entry::TextCell;
using vfs::entry::entry_read;
using vfs::entry::set_upload_info_string;
using vfs::provider::DownloadUrl;

namespace {

using alioss::OssClient;
using alioss::OssPart;

// A cached token is reused while this much validity is left (100 ns ticks).
constexpr FileTime kTokenReuseMargin = 1800ULL * kFileTimeTicksPerSecond;
// A part is not started on a token with less than this left.
constexpr FileTime kTokenPartMargin = 10ULL * kFileTimeTicksPerSecond;
// Tries for one part; a failed or short read uses one up just as a failed send does.
constexpr int kPartAttempts = 3;
// Length in bytes (128 KiB) of the range at the start of the file whose SHA-1 is sent as preid.
constexpr std::uint64_t kPreHashLength = 131072;

FileTime now_filetime() { return filetime_from_system_clock(clock().system_now()); }

// True when the token has at least margin left. An expired token is ruled out before the
// subtraction, which in unsigned ticks would wrap to a huge remainder. A token with 20 seconds
// left passes kTokenPartMargin (10 s) but not kTokenReuseMargin (1800 s).
bool fresh_for(const UploadToken& token, FileTime margin) {
    const FileTime now = now_filetime();
    return token.expiration > now && token.expiration - now >= margin;
}

// Raises only a to f, which is enough for hex digests; other characters pass through unchanged.
std::string upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// Compares hex digests without regard to case, as the saved fileid and a newly computed digest
// need not be written in the same case.
bool same_digest(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Decimal number that must fill the whole text, with one leading plus allowed: "+12" gives 12,
// while "", "++12", "1x" and a value above 64 bits give nullopt. The emptiness test stands before
// front(), which must not be called on an empty view.
std::optional<std::uint64_t> unsigned_part(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (text.empty() || text.front() < '0' || text.front() > '9' || ec != std::errc{} ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Forgets the pending upload on the entry and in the task's record.
void forget_pending_upload(const Entry& entry) {
    set_upload_info_string(entry, "", true);
    Entry(entry).clear_optional_text(TextCell::UploadInfo);
}

// An empty text counts as no pending upload, since that is what forget_pending_upload writes.
std::optional<std::string> pending_upload(const Entry& entry) {
    auto text = entry.get_upload_info_string();
    if (!text || text->empty()) return std::nullopt;
    return text;
}

// What one announcement sends. sign_key and sign_val belong together and stay unset until the
// platform has asked for a sign check. content_sha1 keeps the case it was computed in and is
// raised only for the form, whereas preid and sign_val are expected in upper case already.
struct InitParams {
    std::string content_sha1;
    std::string file_name;
    std::string preid;
    std::optional<std::string> sign_key;
    std::optional<std::string> sign_val;
    std::uint64_t file_size = 0;
};

Task<Result<RapidUploadResult>> request_upload_init(const Cloud115OpenAPI& api, const InitParams& params,
                                                    std::string target) {
    FormFields form = {{"file_name", params.file_name},
                       {"file_size", std::to_string(params.file_size)},
                       {"target", std::move(target)},
                       {"fileid", upper(params.content_sha1)},
                       {"preid", params.preid}};
    // Half a signature is never sent: the fields go out only when both are set.
    if (params.sign_key && params.sign_val) {
        form.emplace_back("sign_key", *params.sign_key);
        form.emplace_back("sign_val", *params.sign_val);
    }
    OpenCall call;
    call.method = HttpMethod::Post;
    call.path = "/open/upload/init";
    call.form = std::move(form);
    co_return co_await call_115open_api<RapidUploadResult>(api, std::move(call), read_rapid_upload_result);
}

// The first "data" member by key that carries {"url": {"url": text}}: its
// key (the file id) and the address.
Task<std::optional<std::pair<std::string, std::string>>> find_file_by_pick_code(const Cloud115OpenAPI& api,
                                                                                std::string pick_code) {
    OpenCall call;
    call.method = HttpMethod::Post;
    call.path = "/open/ufile/downurl";
    call.form = FormFields{{"pick_code", std::move(pick_code)}};
    // With this off, the code below looks up "data" in the reply itself; it needs the member's key
    // as well as its address.
    call.enveloped = false;
    auto reply = co_await call_115open_api<OrderedJson>(api, std::move(call), any_value);
    // The lookup is only an extra for a file the platform has already accepted, so a failure means
    // nothing found and not a failed upload.
    if (!reply) co_return std::nullopt;
    // find answers end() for a reply that is no object.
    const auto data = reply->find("data");
    if (data == reply->end()) co_return std::nullopt;
    auto link = api115_common::first_download_address(*data);
    if (!link) co_return std::nullopt;
    co_return std::make_pair(std::move(link->key), std::move(link->url));
}

// The credentials are fixed when the client is built, so a new token needs a new client. The two
// HTTP clients are passed in so that the rebuilt one goes on using the same pair.
OssClient oss_client_of(const UploadToken& token, const std::string& bucket, std::shared_ptr<HttpClient> api_client,
                        std::shared_ptr<HttpClient> data_client) {
    return alioss::create_oss_client(token.access_key_id, token.access_key_secret, token.endpoint,
                                     token.security_token, bucket, std::move(api_client), std::move(data_client));
}

}  // namespace

// Reads "first-last", both ends inclusive, into an offset and a length: "10-19" gives offset 10
// and length 10, and "5-5" gives length 1. A missing or second dash is a Fatal rapid-upload
// failure, bad numbers are InvalidData; upload() falls back to multipart on neither.
Result<ByteRange> parse_sign_check(const std::string& text) {
    const auto dash = text.find('-');
    if (dash == std::string::npos || text.find('-', dash + 1) != std::string::npos) {
        return fail(CoreError::rapid_upload(RapidUploadFailure::Case::Fatal, "invalid sign_check " + text));
    }
    auto first = unsigned_part(std::string_view(text).substr(0, dash));
    auto last = unsigned_part(std::string_view(text).substr(dash + 1));
    // A range that ends before it starts has no length.
    if (!first || !last || *last < *first || *last - *first == UINT64_MAX) {
        return fail(ErrorKind::InvalidData, "invalid sign_check " + text);
    }
    return ByteRange{*first, *last - *first + 1};
}

// Gives the object-store credentials from the account's shared cache or fetches new ones. The
// cache is checked once without the semaphore, for the common case, and once more while holding
// it.
Task<Result<UploadToken>> get_upload_token(const Cloud115OpenAPI& api) {
    auto& shared = api.shared();
    if (auto cached = shared.upload_token.get(); cached && fresh_for(*cached, kTokenReuseMargin)) co_return *cached;
    auto permit = co_await shared.upload_token_semaphore.acquire();
    // Another caller may have fetched a token while this one waited for the permit; without this
    // second look every waiter would send its own request.
    if (auto cached = shared.upload_token.get(); cached && fresh_for(*cached, kTokenReuseMargin)) co_return *cached;
    OpenCall call;
    call.method = HttpMethod::Get;
    call.path = "/open/upload/get_token";
    auto token = co_await call_115open_api<UploadToken>(api, std::move(call), read_upload_token);
    if (!token) co_return fail(std::move(token.error()));
    // Stored while the permit is still held, so the next waiter finds it in its second look.
    shared.upload_token.set(*token);
    co_return std::move(*token);
}

}  // namespace cloudapi::storages::api115_open

namespace cloudapi::storages::api115_open {

// Announces the file by its hashes and acts on the reply's status. 7 asks for the hash of a byte
// range and leads to another announcement, 2 means the platform has the content and the entry
// takes over its ids, and 1 saves a FastToken and fails with CantRapidUpload. upload() relies on
// that last pair: the failure tells it to go on, the saved text tells it with what.
Task<VoidResult> Cloud115OpenAPI::rapid_upload(EntryPtr entry, bool, TransferTask& task) {
    auto parent = entry->get_parent();
    if (!parent) {
        co_return fail(ErrorKind::NotFound, "115 rapid upload " + entry->get_path() + " failed, parent entry not found");
    }
    auto content_sha1 = co_await prepare_upload_source(entry, HashKind::Sha1, task);
    if (!content_sha1) co_return fail(std::move(content_sha1.error()));
    auto preid = co_await sha1_hex_of_range(entry, 0, kPreHashLength);
    if (!preid) co_return fail(std::move(preid.error()));

    InitParams params;
    params.content_sha1 = *content_sha1;
    params.file_name = entry->get_stored_name();
    params.preid = upper(*preid);
    params.file_size = entry->get_size();

    // Goes round again only after an answered sign check, so the count bounds the number of
    // announcements.
    for (int sign_checks = 0;;) {
        std::string target = "U_1_" + parent->get_id();
        auto reply = co_await request_upload_init(*this, params, std::move(target));
        if (!reply) co_return fail(std::move(reply.error()));
        // Once kMaxSignChecks checks have been answered, a further status 7 passes this test by
        // and ends as a Server failure below.
        if (reply->status == 7 && sign_checks < kMaxSignChecks) {
            ++sign_checks;
            if (!reply->sign_key || !reply->sign_check) {
                co_return fail(CoreError::rapid_upload(RapidUploadFailure::Case::CantRapidUpload,
                                                       "rapid upload failed, no sign key or check"));
            }
            auto range = parse_sign_check(*reply->sign_check);
            if (!range) co_return fail(std::move(range.error()));
            // Hashes exactly the range asked for, so the answer has to come from the file's own
            // content.
            auto value = co_await sha1_hex_of_range(entry, range->offset, range->length);
            if (!value) co_return fail(std::move(value.error()));
            // Replaces the answer of an earlier round; the next announcement carries only the
            // latest pair.
            params.sign_key = *reply->sign_key;
            params.sign_val = upper(*value);
            continue;
        }
        if (reply->status == 2) {
            if (!reply->pick_code) co_return fail(ErrorKind::GeneralFailure, "No pick code in rapid upload result");
            // The reply may name the file itself. If it doesn't, the pick code is used to look it
            // up, and if that finds nothing the entry keeps its present id and the upload still
            // counts as done.
            if (reply->file_id) {
                entry->set_id(*reply->file_id);
                entry->set_original_name(params.file_name);
            } else if (auto found = co_await find_file_by_pick_code(*this, *reply->pick_code)) {
                DownloadUrl url;
                url.url = found->second;
                entry->replace_single_record(std::move(url));
                entry->set_id(found->first);
                entry->set_original_name(params.file_name);
            }
            // upload() puts the pick code in the same cell after a multipart upload, so both ways
            // leave the entry alike.
            entry->set_optional_text(TextCell::CustomData, *reply->pick_code);
            co_return VoidResult{};
        }
        if (reply->status == 1) {
            // The last member, the upload id, is empty because no multipart upload has been
            // started yet; upload() fills it in and saves the token again.
            FastToken token{std::to_string(entry->get_size()), "U_1_" + parent->get_id(), params.content_sha1,
                            reply->pick_code.value_or(""), std::nullopt};
            auto text = serialize_fast_token(token);
            if (!text) co_return fail(std::move(text.error()));
            set_upload_info_string(*entry, *text, true);
            co_return fail(CoreError::rapid_upload(RapidUploadFailure::Case::CantRapidUpload,
                                                   "can't rapid upload " + entry->get_path() + " for now"));
        }
        // Any other status, and a platform that keeps asking for sign checks.
        co_return fail(CoreError::rapid_upload(RapidUploadFailure::Case::Server,
                                               "115 rapid upload error from server statuscode: " +
                                                   std::to_string(reply->status)));
    }
}

// Resumes the pending upload if its file is unchanged, otherwise announces the file first through
// rapid_upload. The parts the object store lacks are then sent, and completing the upload yields
// the file's ids. The FastToken is saved before the first part goes out and survives a failed
// part, so a later run can list what arrived and send only the rest.
Task<VoidResult> Cloud115OpenAPI::upload(EntryPtr entry, std::uint64_t fh, bool plain, TransferTask& task) {
    auto saved = pending_upload(*entry);
    std::optional<FastToken> token;
    if (saved) {
        auto parsed = parse_fast_token(*saved);
        if (!parsed) co_return fail(std::move(parsed.error()));
        // Content that changed since the state was saved must not resume it.
        bool stale = parsed->file_size != std::to_string(entry->get_size());
        if (!stale) {
            auto digest = co_await prepare_upload_source(entry, HashKind::Sha1, task);
            if (!digest) co_return fail(std::move(digest.error()));
            stale = !same_digest(*digest, parsed->fileid);
        }
        if (stale) {
            TV_WARN(kTarget, "115 upload of {}: the file changed since its upload began, starting again",
                    entry->get_path());
            forget_pending_upload(*entry);
        } else {
            token = std::move(*parsed);
        }
    }
    if (!token) {
        auto rapid = co_await rapid_upload(entry, plain, task);
        if (rapid) co_return VoidResult{};
        const auto* failure = std::get_if<RapidUploadFailure>(&rapid.error().payload());
        // Only CantRapidUpload leads on to the multipart upload; any other failure is returned as
        // it is.
        if (!failure || failure->kind != RapidUploadFailure::Case::CantRapidUpload) co_return rapid;
        // Read back from the entry, where rapid_upload saved it on status 1. A sign check without
        // key or range also fails with CantRapidUpload but saves nothing, and ends here.
        saved = pending_upload(*entry);
        if (!saved) co_return fail(ErrorKind::GeneralFailure, "115 upload: no upload info string");
        auto parsed = parse_fast_token(*saved);
        if (!parsed) co_return fail(std::move(parsed.error()));
        token = std::move(*parsed);
    }

    // Sent for a new upload as well as a resumed one: its reply names the bucket, the object and
    // the callback texts used further down.
    OpenCall resume_call;
    resume_call.method = HttpMethod::Post;
    resume_call.path = "/open/upload/resume";
    resume_call.form = FormFields{{"file_size", token->file_size},
                                  {"target", token->target},
                                  {"fileid", token->fileid},
                                  {"pick_code", token->pick_code}};
    auto resume = co_await call_115open_api<ResumeUploadInfo>(*this, std::move(resume_call), read_resume_upload_info);
    if (!resume) co_return fail(std::move(resume.error()));
    auto upload_token = co_await get_upload_token(*this);
    if (!upload_token) co_return fail(std::move(upload_token.error()));
    auto api_client = get_http_client(true, true, downloader_config().api_proxy);
    auto data_client = get_http_client(false, false, downloader_config().data_proxy);
    OssClient oss = oss_client_of(*upload_token, resume->bucket, api_client, data_client);

    std::vector<OssPart> parts;
    // An upload id exists only if an earlier run got as far as starting the multipart upload; the
    // store is then asked which parts it holds.
    if (token->upload_id) {
        auto listed = co_await alioss::list_oss_parts(oss, resume->object, *token->upload_id);
        if (listed) {
            parts = std::move(*listed);
        } else if (alioss::is_no_such_upload(listed.error())) {
            // Asking again would fail every run until the queue gives up.
            TV_WARN(kTarget, "115 upload of {}: the object store no longer knows its upload, starting a new one",
                    entry->get_path());
            // With the id gone and parts still empty, the block below starts a new multipart
            // upload and every part is sent.
            token->upload_id.reset();
        } else {
            co_return fail(std::move(listed.error()));
        }
    }
    if (!token->upload_id) {
        HttpHeaders no_headers;
        auto upload_id = co_await alioss::init_oss_multipart_upload(oss, resume->object, std::move(no_headers), true);
        if (!upload_id) co_return fail(std::move(upload_id.error()));
        token->upload_id = std::move(*upload_id);
        // Saved before any part is sent; otherwise an interruption would lose the id and with it
        // the parts already stored.
        auto text = serialize_fast_token(*token);
        if (!text) co_return fail(std::move(text.error()));
        set_upload_info_string(*entry, *text, true);
    }

    const std::uint64_t size = entry->get_size();
    // Rounds up: a file of two full parts and one byte has 3 parts, the last one byte long.
    const std::uint64_t count = (size + kUploadPartSize - 1) / kUploadPartSize;
    std::vector<bool> pending(count, true);
    co_await task.update_transferred_size(0);
    // Parts the store holds already count as sent; parts past the end of a
    // file that shrank are not the file's.
    std::vector<OssPart> kept;
    for (auto& part : parts) {
        // Part numbers start at 1 and pending at 0, so 0 must be refused before the subtraction.
        // With a count of 3, part 4 is dropped, and a part listed twice is counted once because
        // its slot is no longer pending.
        if (part.part_number == 0 || part.part_number > count || !pending[part.part_number - 1]) continue;
        const std::uint64_t offset = (part.part_number - 1) * kUploadPartSize;
        const std::uint64_t length = std::min(kUploadPartSize, size - offset);
        co_await task.update_transferred_size(task.get_transferred_size() + length);
        pending[part.part_number - 1] = false;
        kept.push_back(std::move(part));
    }
    parts = std::move(kept);

    for (std::uint64_t index = 0; index < count; ++index) {
        if (!pending[index]) continue;
        const std::uint64_t offset = index * kUploadPartSize;
        const std::uint64_t length = std::min(kUploadPartSize, size - offset);
        // Checked before each part, as a long upload can outlive its token. A token this close to
        // its end also fails the larger reuse margin, so get_upload_token can't hand the same one
        // back from the cache.
        if (!fresh_for(*upload_token, kTokenPartMargin)) {
            upload_token = co_await get_upload_token(*this);
            if (!upload_token) co_return fail(std::move(upload_token.error()));
            oss = oss_client_of(*upload_token, resume->bucket, api_client, data_client);
        }
        std::optional<CoreError> last_error;
        std::optional<std::string> etag;
        for (int attempt = 0; attempt < kPartAttempts && !etag; ++attempt) {
            auto bytes = co_await entry_read(*entry, fh, offset, length);
            if (!bytes) {
                last_error = std::move(bytes.error());
                continue;
            }
            // A short read must not be sent: the store would accept it as a complete part and the
            // assembled file would lack bytes.
            if (bytes->size() != length) {
                last_error = CoreError(ErrorKind::UnexpectedEof,
                                       fmt::format("read {} of {} bytes of part {}", bytes->size(), length, index + 1));
                continue;
            }
            // Built anew for each attempt, because the send takes the body by move.
            std::string body(bytes->begin(), bytes->end());
            OssClient part_client = oss;
            auto sent = co_await alioss::upload_oss_part(part_client, resume->object, *token->upload_id, index + 1,
                                                         std::move(body));
            if (!sent) {
                last_error = std::move(sent.error());
                continue;
            }
            etag = std::move(*sent);
        }
        // Every attempt without an etag has set last_error, so it holds a value here. The saved
        // token is left alone, which lets the next run resume after the parts already stored.
        if (!etag) {
            co_await task.update_transferred_size(task.get_transferred_size());
            TV_WARN(kTarget, "115 upload part {} error: {}", index, last_error->display());
            co_return fail(std::move(*last_error));
        }
        // Counted only once the store has confirmed the part, so failed attempts add nothing to
        // the progress.
        co_await task.update_transferred_size(task.get_transferred_size() + length);
        parts.push_back({index + 1, std::move(*etag)});
    }

    // The object store wants the parts in ascending order. After a resume the kept parts come
    // first: with 1 and 3 stored and 2 sent now, the list is 1, 3, 2 until sorted.
    std::sort(parts.begin(), parts.end(),
              [](const OssPart& a, const OssPart& b) { return a.part_number < b.part_number; });
    // The callback texts travel as Base64 in headers. The store calls the platform with them on
    // completion, and the platform's answer comes back as the reply read below.
    HttpHeaders callback_headers{{"x-oss-callback", alioss::base64_encode(resume->callback)},
                                 {"x-oss-callback-var", alioss::base64_encode(resume->callback_var)},
                                 {"x-oss-hash-sha1", upper(token->fileid)}};
    auto completed = co_await alioss::complete_oss_multipart_upload(oss, resume->object, *token->upload_id,
                                                                    std::move(parts), std::move(callback_headers));
    if (!completed) {
        TV_WARN(kTarget, "115 upload complete error: {}, have to reset the upload", completed.error().display());
        // A refused completion gives up the multipart upload: with the state forgotten, the next
        // run announces the file again and doesn't resume these parts.
        forget_pending_upload(*entry);
        co_return fail(std::move(completed.error()));
    }
    auto result = api115_common::read_reply_text(*completed, read_oss_upload_result);
    if (!result) co_return fail(std::move(result.error()));
    // The upload is over: new content must not resume it.
    forget_pending_upload(*entry);
    entry->set_id(result->file_id);
    entry->set_original_name(result->file_name);
    entry->set_optional_text(TextCell::CustomData, result->pick_code);
    co_return VoidResult{};
}

}  // namespace cloudapi::storages::api115_open
