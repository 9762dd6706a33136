// The records of uploads: the part plan, the creation request and its
// reply, the saved state of a part upload (kept as JSON text in the entry's
// upload_info_string, so an upload resumes after errors and restarts), the
// part listing, address renewal and completion bodies, and the XML error
// body of a refused part.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storages/aliyundrive_open/records.hpp"
#include "kit/core_error.hpp"
#include "kit/strict_json.hpp"

namespace cloudapi::storages::aliyundrive_open {

using kit::OrderedJson;
using kit::Result;

inline constexpr std::uint64_t kDefaultPartSize = 16777216;
inline constexpr std::uint64_t kMaxParts = 3000;

struct FilePartInfo {
    std::uint32_t part_number = 0;
    std::optional<std::string> upload_url;
    std::optional<std::string> internal_upload_url;
    std::optional<std::string> content_type;

    bool operator==(const FilePartInfo&) const = default;
};

struct PartPlan {
    std::uint64_t part_size = kDefaultPartSize;
    std::vector<FilePartInfo> parts;
};

// Parts of 16 MiB while at most 3000 cover the file, else 3000 parts of
// ceil(size / 3000); an empty file has none.
PartPlan plan_upload_parts(std::uint64_t size);

// The creation request's body; always all twelve keys in order, absent
// values as null.
struct CreateFileBody {
    std::string check_name_mode = "ignore";
    std::optional<std::string> pre_hash;
    std::optional<std::string> content_hash;
    std::optional<std::string> content_hash_name;
    std::string drive_id;
    std::string name;
    std::string parent_file_id;
    std::optional<std::vector<FilePartInfo>> part_info_list;
    std::optional<std::string> proof_code;
    std::optional<std::string> proof_version;
    std::uint64_t size = 0;
    std::string type = "file";
};

struct CreateFileResult {
    std::string drive_id;
    std::string parent_file_id;
    std::string file_id;
    bool rapid_upload = false;
    std::optional<std::string> upload_id;
    std::optional<std::vector<FilePartInfo>> part_info_list;
};

struct FileUploadToken {
    std::string upload_id;
    std::string file_id;
    std::optional<std::uint64_t> part_size;
    std::vector<FilePartInfo> part_info_list;

    bool operator==(const FileUploadToken&) const = default;
};

struct UploadedPart {
    std::uint32_t part_number = 0;
    std::optional<std::uint64_t> part_size;
};

struct ListUploadedPartsResult {
    std::string file_id;
    std::string upload_id;
    std::optional<std::string> next_part_number_marker;
    std::vector<UploadedPart> uploaded_parts;
};

struct FilePartUrlResult {
    std::vector<FilePartInfo> part_info_list;
};

// The XML body of a refused part: <Error><Code/><Message/></Error>.
struct FilePartUploadError {
    std::string code;
    std::string message;
};

OrderedJson part_json(const FilePartInfo& part);
// Parts written with their numbers alone.
OrderedJson part_numbers_json(const std::vector<FilePartInfo>& parts);
OrderedJson create_file_json(const CreateFileBody& body);
OrderedJson list_uploaded_parts_json(const std::string& drive_id, const FileUploadToken& token,
                                     const std::optional<std::string>& marker);
OrderedJson get_upload_url_json(const std::string& drive_id, const FileUploadToken& token);
OrderedJson complete_upload_json(const std::string& drive_id, const FileUploadToken& token);

// The saved text: compact JSON, "part_size" null when absent.
Result<std::string> encode_upload_token(const FileUploadToken& token);
// InvalidJsonString carrying the text when it is not one token.
Result<FileUploadToken> decode_upload_token(std::string_view text);

// None when the body is not such XML.
std::optional<FilePartUploadError> parse_part_upload_error(std::string_view body);

}  // namespace cloudapi::storages::aliyundrive_open
