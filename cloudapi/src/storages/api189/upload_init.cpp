// The announcement of an upload: the service either already holds the
// content (the file is created at once) or hands out an upload id, which is
// kept with the slices' MD5s in the entry for the slice upload.
#include <utility>

#include <fmt/format.h>

#include "storages/api189/records.hpp"
#include "storages/api189/request.hpp"
#include "storages/api189/upload_state.hpp"
#include "vfs/entry/write.hpp"
#include "http_client/redact.hpp"
#include "transfers/queue/upload_hashes.hpp"
#include "kit/strict_json.hpp"

namespace cloudapi::storages::api189 {

using kit::CoreError;
using kit::ErrorKind;
using kit::OrderedJson;
using kit::RapidUploadFailure;
using kit::Result;
using kit::Task;
using kit::VoidResult;
using kit::expect_record;
using kit::fail;
using kit::parse_strict_json;
using kit::read_required;
using kit::record_field;
using transfers::queue::TransferTask;
using transfers::queue::slice_md5_summary;
using vfs::entry::Entry;
using vfs::entry::EntryPtr;
using vfs::entry::HashKind;
using vfs::entry::set_upload_info_string;

namespace {

constexpr ErrorKind kInitReplyKind = ErrorKind::InvalidJsonString;

}  // namespace

// Checks the whole expected shape, although only the upload id and the existence flag are kept: a
// reply without code, uploadType or uploadHost is refused too. Just the flag value 1 means the
// content is held; 0 or 2 both mean it has to be sent.
Result<Cloud189InitReply> read_189_init_reply(const OrderedJson& json) {
    if (auto ok = expect_record(json, "InitiMultiUploadResponse", true, kInitReplyKind); !ok) return fail(ok.error());
    if (auto code = read_required<std::string>(json, "code", kInitReplyKind, 0); !code) return fail(code.error());
    const OrderedJson* data = record_field(json, "data", 1);
    if (!data) return fail(ErrorKind::InvalidJsonString, "missing field data");
    if (auto ok = expect_record(*data, "data", true, kInitReplyKind); !ok) return fail(ok.error());
    if (auto type = read_required<std::uint8_t>(*data, "uploadType", kInitReplyKind, 0); !type) return fail(type.error());
    if (auto host = read_required<std::string>(*data, "uploadHost", kInitReplyKind, 1); !host) return fail(host.error());
    auto id = read_required<std::string>(*data, "uploadFileId", kInitReplyKind, 2);
    if (!id) return fail(id.error());
    auto exists = read_required<std::uint8_t>(*data, "fileDataExists", kInitReplyKind, 3);
    if (!exists) return fail(exists.error());
    return Cloud189InitReply{std::move(*id), *exists == 1};
}

namespace {

// Sends one announcement and reads its reply. A failed request keeps its own error, while broken
// JSON and a missing field both end as InvalidJsonString with an excerpt of the reply, so the
// reader's more exact message is not passed on.
Task<Result<Cloud189InitReply>> announce(Cloud189API& api, const std::string& base, Cloud189Params params, bool family) {
    Cloud189Call call;
    call.url = base + "/initMultiUpload";
    call.family = family;
    call.params = std::move(params);
    auto body = co_await request_189(api, std::move(call));
    if (!body) co_return fail(body.error());
    auto json = parse_strict_json(*body, kInitReplyKind);
    if (!json) co_return fail(ErrorKind::InvalidJsonString, http_client::reply_excerpt(*body));
    auto reply = read_189_init_reply(*json);
    if (!reply) co_return fail(ErrorKind::InvalidJsonString, http_client::reply_excerpt(*body));
    co_return std::move(*reply);
}

// Changes ASCII letters only, independent of the locale, which is enough for hex digits.
std::string upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// Prefers the entry's own MD5 and falls back to that of the linked entry. Nothing is computed
// here, so no value means the content has to be read for it.
std::optional<std::string> known_md5(const Entry& entry) {
    if (auto md5 = entry.get_hash(HashKind::Md5)) return md5;
    if (const auto linked = entry.get_linked_entry()) return linked->get_hash(HashKind::Md5);
    return std::nullopt;
}

}  // namespace

Task<VoidResult> Cloud189API::rapid_upload(EntryPtr entry, bool, TransferTask& task) {
    co_return co_await init_189_upload(std::move(entry), task);
}

// Success means the file has been created and committed. A CantRapidUpload failure means the
// upload state is stored in the entry and upload() can go on with the slices. Any other failure
// leaves nothing new to resume from.
Task<VoidResult> Cloud189API::init_189_upload(EntryPtr entry, TransferTask& task) {
    const auto parent = entry->get_parent();
    const std::string path = entry->get_path();
    if (!parent) {
        co_return fail(ErrorKind::NotFound, fmt::format("189 rapid upload {} failed, parent entry not found", path));
    }
    const Cloud189Id folder = split_189_id(parent->get_id());
    auto base = cloud189_upload_base(hosts(), folder);
    if (!base) co_return fail(base.error());
    const bool family = folder.family_id.has_value();

    const std::uint64_t size = entry->get_size();
    // Chosen once and then saved in the upload state, because the slice MD5s computed below are
    // valid only for this way of cutting the file.
    const std::uint64_t slice_size = cloud189_slice_size(size);
    std::string name = entry->get_stored_name();
    // The search resumes 3 characters on, just past the inserted "%2B". In "a+b+c" the first hit
    // is at 1 and the next search starts at 4, finding the second "+" at 5.
    for (auto at = name.find('+'); at != std::string::npos; at = name.find('+', at + 3)) name.replace(at, 1, "%2B");

    Cloud189Params params{{"parentFolderId", folder.id},
                          {"fileName", name},
                          {"fileSize", std::to_string(size)},
                          {"sliceSize", std::to_string(slice_size)}};
    if (folder.family_id) params.emplace("familyId", *folder.family_id);

    // A content the service may already hold costs no reading pass.
    if (auto md5 = known_md5(*entry)) {
        // Works on a copy, since the second announcement needs the same parameters with other
        // digests.
        Cloud189Params first = params;
        first["fileMd5"] = upper(*md5);
        // The known whole-file MD5 is sent in place of the slice summary, which could only be had
        // by reading the content.
        first["sliceMd5"] = upper(*md5);
        auto reply = co_await announce(*this, *base, std::move(first), family);
        // This attempt is only a shortcut: a failed request, content the service does not hold, or
        // a failed commit all fall through to the full digest pass instead of ending the upload.
        if (reply && reply->file_data_exists) {
            auto committed = co_await commit_189_upload(*this, *entry, *base, reply->upload_file_id, folder.family_id);
            if (committed) co_return VoidResult{};
        }
    }

    // Reads the content cut at slice_size and gives the whole MD5, the slice summary and one MD5
    // for each slice. The last are needed only if the slices have to be sent.
    auto digests = co_await slice_md5_summary(entry, slice_size, task);
    if (!digests) co_return fail(digests.error());
    params["fileMd5"] = digests->whole_md5;
    params["sliceMd5"] = digests->slice_md5;
    auto reply = co_await announce(*this, *base, std::move(params), family);
    if (!reply) co_return fail(reply.error());
    if (reply->file_data_exists) {
        co_return co_await commit_189_upload(*this, *entry, *base, reply->upload_file_id, folder.family_id);
    }

    // Uses the upload id of this second announcement; one handed out by the first attempt is not
    // kept.
    Cloud189UploadInfo info{reply->upload_file_id, slice_size, {}};
    for (const auto& part : digests->part_md5_base64) info.part_infos.emplace(part.first, part.second);
    auto text = serialize_189_upload_info(info);
    if (!text) co_return fail(text.error());
    // Has to come before the failure below is returned: upload() reads the state back as soon as
    // it sees CantRapidUpload and gives up with NotFound if it is absent.
    set_upload_info_string(*entry, *text, true);
    // A failure by type, though the announcement itself went well: it is the signal that the
    // content must be sent.
    co_return fail(CoreError::rapid_upload(RapidUploadFailure::Case::CantRapidUpload,
                                           fmt::format("can't rapid upload {} for now", path)));
}

}  // namespace cloudapi::storages::api189
