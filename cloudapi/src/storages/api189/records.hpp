// The 189 storage's readers of reply records, each over what the request
// core hands back: folder listings and search pages, the family spaces,
// a created folder, the session renewal and the session complaint of a
// failed reply, and the slice upload's announcement, held slices and
// slice addresses. A record missing a field, or holding one of the wrong
// kind, fails as its reader says.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storages/api189/xml_record.hpp"
#include "vfs/entry/entry.hpp"
#include "http_client/http_client.hpp"
#include "kit/core_error.hpp"
#include "kit/strict_json.hpp"

namespace cloudapi::storages::api189 {

using http_client::HttpHeaders;
using kit::FileTime;
using kit::OrderedJson;
using kit::Result;
using vfs::entry::EntryAttr;

// One page of a listing or a search: the folders, then the files with the
// MD5 and the thumbnail link. Entry ids carry `suffix` (the family space's).
struct Cloud189Page {
    std::uint64_t count = 0;
    std::vector<EntryAttr> folders;
    struct File {
        EntryAttr attr;
        std::string md5;
        std::optional<std::string> thumbnail;
    };
    std::vector<File> files;
};

Result<Cloud189Page> read_189_file_list(const XmlRecord& list, const std::string& suffix);

struct Cloud189FamilySpace {
    std::uint64_t family_id = 0;
    std::string remark_name;
    FileTime created = 0;
};

// At least one "familyInfo".
Result<std::vector<Cloud189FamilySpace>> read_189_family_list(const XmlRecord& root);

Result<EntryAttr> read_189_folder(const XmlRecord& root, const std::string& suffix);

// A failed reply's session complaint: "errorCode" and "errorMsg" texts and
// an optional text "success"; any member of another kind disqualifies it.
std::optional<std::string> cloud189_session_error_code(const std::string& body);

struct Cloud189SessionRefresh {
    std::string session_key;
    std::string session_secret;
    std::optional<std::string> family_session_key;
    std::optional<std::string> family_session_secret;
};

Result<Cloud189SessionRefresh> read_189_refresh_session(const XmlRecord& root);

struct Cloud189InitReply {
    std::string upload_file_id;
    bool file_data_exists = false;
};

Result<Cloud189InitReply> read_189_init_reply(const OrderedJson& json);

// The "uploadedPartList" text of the held-slices reply.
Result<std::string> read_189_uploaded_parts(const std::string& body);

// "1,x,,3" -> {1, 0, 0, 3}: a piece that is no number counts as 0.
std::vector<std::uint64_t> cloud189_held_parts(std::string_view list);

struct Cloud189UploadUrl {
    std::string url;
    std::string headers;
};

// The address of slice `part`; NotFound when the reply does not name it.
Result<Cloud189UploadUrl> read_189_upload_url(const std::string& body, std::uint64_t part);

// "a=1&b=2": pieces of exactly one "=" become headers, others are ignored.
HttpHeaders cloud189_slice_headers(std::string_view text);

}  // namespace cloudapi::storages::api189
