/*
 * Decides how a file is cut into slices, stores that decision as JSON text and reads it back, and
 * commits a finished upload. The announcement picks the slice size and writes the record; the
 * slice upload parses it and derives each slice's length from the saved size, so both steps must
 * use the same cutting. Either step ends in the commit, which alone gives the entry its new id and
 * MD5.
 */
#include "storages/api189/upload_state.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "storages/api189/request.hpp"
#include "http_client/redact.hpp"
#include "kit/strict_json.hpp"

namespace cloudapi::storages::api189 {

using kit::ErrorKind;
using kit::OrderedJson;
using kit::Result;
using kit::Task;
using kit::VoidResult;
using kit::dump_compact_json;
using kit::expect_record;
using kit::fail;
using kit::parse_strict_json;
using kit::read_required;
using kit::record_field;
using vfs::entry::Entry;
using vfs::entry::HashKind;

namespace {

constexpr ErrorKind kReplyKind = ErrorKind::InvalidJsonString;

struct CommitReply {
    std::string user_file_id;
    std::string file_md5;
};

// Keeps only the id and the MD5, but the other fields read here must be present and of the right
// type, or the whole reply is refused.
Result<CommitReply> read_commit_reply(const OrderedJson& json) {
    if (auto ok = expect_record(json, "CommitMultiUploadResponse", true, kReplyKind); !ok) return fail(ok.error());
    if (auto code = read_required<std::string>(json, "code", kReplyKind, 0); !code) return fail(code.error());
    const OrderedJson* file = record_field(json, "file", 1);
    if (!file) return fail(ErrorKind::InvalidJsonString, "missing field file");
    if (auto ok = expect_record(*file, "file", true, kReplyKind); !ok) return fail(ok.error());
    auto id = read_required<std::string>(*file, "userFileId", kReplyKind, 0);
    if (!id) return fail(id.error());
    if (auto name = read_required<std::string>(*file, "fileName", kReplyKind, 1); !name) return fail(name.error());
    if (auto size = read_required<std::uint64_t>(*file, "fileSize", kReplyKind, 2); !size) return fail(size.error());
    auto md5 = read_required<std::string>(*file, "fileMd5", kReplyKind, 3);
    if (!md5) return fail(md5.error());
    // createDate (4) is read by the date reader, which takes anything.
    if (auto rev = read_required<std::uint64_t>(*file, "rev", kReplyKind, 5); !rev) return fail(rev.error());
    if (auto user = read_required<std::uint64_t>(*file, "userId", kReplyKind, 6); !user) return fail(user.error());
    return CommitReply{std::move(*id), std::move(*md5)};
}

}  // namespace

// A 9990 MiB file still gets 10 MiB slices, and one byte more moves it to 20 MiB. For 200000 MiB
// the division gives about 10.005, rounded up to 11, so the slices are 110 MiB and 1819 of them
// cover the file.
std::uint64_t cloud189_slice_size(std::uint64_t file_size) {
    constexpr std::uint64_t kFirstTier = 999 * kCloud189SliceBase;
    constexpr std::uint64_t kSecondTier = 999 * 2 * kCloud189SliceBase;
    if (file_size <= kFirstTier) return kCloud189SliceBase;
    if (file_size <= kSecondTier) return 2 * kCloud189SliceBase;
    // Rounding up keeps the count within 1999 slices; rounding down could exceed it. The floor of
    // 5 means files just above the second limit get 50 MiB slices.
    const double factor = std::max(5.0, std::ceil(static_cast<double>(file_size) / 1999.0 /
                                                  static_cast<double>(kCloud189SliceBase)));
    const double size = static_cast<double>(kCloud189SliceBase) * factor;
    // Converting a double of 2^64 or more to a 64-bit integer is undefined, so such sizes are
    // capped first. The maximum itself rounds up to 2^64 as a double, which is why the test
    // includes equality.
    if (size >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(size);
}

std::uint64_t cloud189_slice_length(std::uint64_t file_size, std::uint64_t slice_size, std::uint64_t part) {
    // part must be at least 1, as 0 would wrap around in the subtraction.
    const std::uint64_t start = (part - 1) * slice_size;
    // Also guards the subtraction below, which would wrap for a start beyond the end of the file.
    if (start >= file_size) return 0;
    // A 25 MiB file in 10 MiB slices gives 10, 10 and 5 MiB, and 0 for a fourth slice.
    return std::min(slice_size, file_size - start);
}

// Slice numbers become text because JSON keys are strings. They are added in numeric order, so 2
// comes before 10.
Result<std::string> serialize_189_upload_info(const Cloud189UploadInfo& info) {
    OrderedJson parts = OrderedJson::object();
    for (const auto& [number, md5] : info.part_infos) parts[std::to_string(number)] = md5;
    OrderedJson record;
    record["uploadid"] = info.uploadid;
    record["slice_size"] = info.slice_size;
    record["part_infos"] = std::move(parts);
    return dump_compact_json(record);
}

Result<Cloud189UploadInfo> parse_189_upload_info(const std::string& text) {
    // One answer for every defect, so callers see a damaged record as a single kind of failure.
    auto invalid = [&] { return fail(ErrorKind::InvalidJsonString, http_client::reply_excerpt(text)); };
    auto json = parse_strict_json(text, kReplyKind);
    if (!json || !expect_record(*json, "UploadInfo", true, kReplyKind)) return invalid();
    auto id = read_required<std::string>(*json, "uploadid", kReplyKind, 0);
    auto slice_size = read_required<std::uint64_t>(*json, "slice_size", kReplyKind, 1);
    const OrderedJson* parts = record_field(*json, "part_infos", 2);
    if (!id || !slice_size || !parts || !parts->is_object()) return invalid();
    Cloud189UploadInfo info{std::move(*id), *slice_size, {}};
    for (const auto& [key, value] : parts->items()) {
        std::uint64_t number = 0;
        const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), number);
        // The key must be a plain decimal number in full: "", "1a", "-1" or a number beyond 64
        // bits rejects the whole record, as does an MD5 that is not a string. No partial list of
        // slices is ever returned.
        if (key.empty() || ec != std::errc{} || end != key.data() + key.size() || !value.is_string()) return invalid();
        info.part_infos.emplace(number, value.get<std::string>());
    }
    return info;
}

// The mere presence of a family id selects "/family", even if its text is empty.
Result<std::string> cloud189_upload_base(const Cloud189Hosts& hosts, const Cloud189Id& folder) {
    return cloud189_url(hosts.upload, "CLOUD189_UPLOAD_URL", folder.family_id ? "/family" : "/person");
}

// The entry is changed only after the reply has been read in full, so a failed commit leaves its
// id and MD5 as they were. In family space 7 a new file 42 gets the id "42_7", which split_189_id
// takes apart again.
Task<VoidResult> commit_189_upload(Cloud189API& api, Entry& entry, const std::string& base,
                                   const std::string& upload_id, const std::optional<std::string>& family_id) {
    Cloud189Call call;
    call.url = base + "/commitMultiUploadFile";
    call.family = family_id.has_value();
    call.params = Cloud189Params{{"uploadFileId", upload_id}, {"isLog", "0"}, {"opertype", "1"}};
    auto body = co_await request_189(api, std::move(call));
    if (!body) co_return fail(body.error());
    auto json = parse_strict_json(*body, kReplyKind);
    if (!json) co_return fail(ErrorKind::InvalidJsonString, http_client::reply_excerpt(*body));
    auto reply = read_commit_reply(*json);
    if (!reply) co_return fail(ErrorKind::InvalidJsonString, http_client::reply_excerpt(*body));
    // An entry of a family space carries its family id, as listed entries do.
    entry.set_id(family_id ? reply->user_file_id + "_" + *family_id : reply->user_file_id);
    // Takes the MD5 the service reports for the stored file, replacing one the entry may have had.
    entry.set_hash(HashKind::Md5, std::move(reply->file_md5));
    co_return VoidResult{};
}

}  // namespace cloudapi::storages::api189
