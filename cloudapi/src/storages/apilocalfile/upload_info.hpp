// Where an upload into a local folder stands, kept as the entry's upload
// information text: {"file_path":"<final path>","temp_file_path":"<final path>.qlmrtmp"}.
#pragma once

#include <string>
#include <string_view>

#include "kit/core_error.hpp"

namespace cloudapi::storages::apilocalfile {

using kit::Result;

inline constexpr std::string_view kPartialUploadSuffix = ".qlmrtmp";

struct UploadInfo {
    std::string file_path;
    std::string temp_file_path;

    bool operator==(const UploadInfo&) const = default;
};

// Compact JSON, fields in this order.
std::string upload_info_to_json(const UploadInfo& info);
// InvalidJsonString carrying the text when it is not such an object.
Result<UploadInfo> upload_info_from_json(std::string_view text);

}  // namespace cloudapi::storages::apilocalfile
