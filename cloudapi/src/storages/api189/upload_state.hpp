// What the two upload steps of a 189 Cloud file share: the slice size, the
// upload state kept in the entry between runs, the upload base and the
// commit that creates the file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "storages/api189/cloud189_api.hpp"
#include "storages/api189/signing.hpp"
#include "kit/core_error.hpp"
#include "kit/task.hpp"

namespace cloudapi::storages::api189 {

using kit::Result;
using kit::Task;
using kit::VoidResult;
using vfs::entry::Entry;

inline constexpr std::uint64_t kCloud189SliceBase = 10ULL * 1024 * 1024;

// 10 MiB up to 999 slices of it, 20 MiB up to 999 of those, else 10 MiB
// times the larger of 5 and ceil(size / 1999 / 10 MiB).
std::uint64_t cloud189_slice_size(std::uint64_t file_size);

// The bytes of slice `part` (from 1).
std::uint64_t cloud189_slice_length(std::uint64_t file_size, std::uint64_t slice_size, std::uint64_t part);

struct Cloud189UploadInfo {
    std::string uploadid;
    std::uint64_t slice_size = 0;
    // Slice number -> the slice's MD5 in Base64, for the slices to send.
    std::map<std::uint64_t, std::string> part_infos;

    bool operator==(const Cloud189UploadInfo&) const = default;
};

// {"uploadid":"…","slice_size":N,"part_infos":{"1":"…",…}} without white space.
Result<std::string> serialize_189_upload_info(const Cloud189UploadInfo& info);
// InvalidJsonString with the text when it is no such record.
Result<Cloud189UploadInfo> parse_189_upload_info(const std::string& text);

// The upload host followed by "/family" or "/person".
Result<std::string> cloud189_upload_base(const Cloud189Hosts& hosts, const Cloud189Id& folder);

// Commits the upload: the entry takes the new file's id (with the family
// suffix in a family space) and its MD5.
Task<VoidResult> commit_189_upload(Cloud189API& api, Entry& entry, const std::string& base,
                                   const std::string& upload_id, const std::optional<std::string>& family_id);

}  // namespace cloudapi::storages::api189
