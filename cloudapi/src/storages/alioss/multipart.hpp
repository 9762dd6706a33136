// The multipart-upload requests of the object store: initiate, send one
// part, list the stored parts (every page), and complete with a callback.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "storages/alioss/oss_client.hpp"
#include "kit/core_error.hpp"
#include "kit/task.hpp"

namespace cloudapi::storages::alioss {

using http_client::HttpHeaders;
using kit::Result;
using kit::Task;

struct OssPart {
    std::uint64_t part_number = 0;
    // As the store sent it, quotes included.
    std::string etag;

    bool operator==(const OssPart&) const = default;
};

// The completion body; ETags are XML-escaped ("&", "<", ">" only), so real
// ones stay byte for byte.
std::string build_complete_multipart_upload_xml(const std::vector<OssPart>& parts);

// The upload id of an initiation reply (InitiateMultipartUploadResult with
// Bucket, Key and UploadId); InvalidXmlString with an excerpt otherwise.
Result<std::string> read_initiate_multipart_reply(const std::string& text);

// One page of a part listing (ListPartsResult).
struct OssPartsPage {
    std::vector<OssPart> parts;
    bool truncated = false;
    std::int32_t next_marker = 0;
};

// Bucket, Key, UploadId, MaxParts (a number), NextPartNumberMarker (a
// number), IsTruncated ("true", "1", "false" or "0") and each Part with its
// PartNumber and ETag; InvalidXmlString with an excerpt otherwise.
Result<OssPartsPage> read_list_parts_reply(const std::string& text);

// The upload id of a new multipart upload ("uploads", with "&sequential"
// when asked).
Task<Result<std::string>> init_oss_multipart_upload(const OssClient& client, std::string object_key,
                                                    HttpHeaders extra_headers, bool sequential);

// The part's ETag; the body is charged to the upload byte limiter first.
Task<Result<std::string>> upload_oss_part(const OssClient& client, std::string object_key, std::string upload_id,
                                          std::uint64_t part_number, std::string bytes);

// Every stored part, following the pages; a page whose marker does not
// advance fails instead of asking for ever.
Task<Result<std::vector<OssPart>>> list_oss_parts(const OssClient& client, std::string object_key,
                                                  std::string upload_id);

// The reply body of the completion (the callback's answer).
Task<Result<std::string>> complete_oss_multipart_upload(const OssClient& client, std::string object_key,
                                                        std::string upload_id, std::vector<OssPart> parts,
                                                        HttpHeaders extra_headers);

}  // namespace cloudapi::storages::alioss
