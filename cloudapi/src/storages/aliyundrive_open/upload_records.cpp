/*
 * Plans the parts of an upload and turns its records into JSON and back. Request builders write
 * keys in a set order, while the read_record specialisations parse the platform's replies and the
 * saved upload state. That state goes out through encode_upload_token with its part addresses and
 * comes back through decode_upload_token, so the two must agree on field names. Requests to the
 * platform carry part numbers alone. The XML body of a refused part is handled apart from the
 * JSON, with pugixml.
 */
#include "storages/aliyundrive_open/upload_records.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include <pugixml.hpp>

#include "storages/aliyundrive_open/record_fields.hpp"

namespace cloudapi::storages::aliyundrive_open {

using kit::OrderedJson;
using kit::Result;
using kit::dump_compact_json;

namespace {

// Keeps the key in the output with a null value, where part_json leaves absent fields out.
OrderedJson optional_text(const std::optional<std::string>& value) {
    return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

}  // namespace

// The default size covers up to 50331648000 bytes. One byte more would need 3001 parts, so the
// count stays at 3000 and the part size becomes 16777217.
PartPlan plan_upload_parts(std::uint64_t size) {
    PartPlan plan;
    // Rounds up by quotient and remainder, because adding kDefaultPartSize - 1 first could
    // overflow for sizes near the top of the range.
    std::uint64_t count = size / kDefaultPartSize + (size % kDefaultPartSize != 0 ? 1 : 0);
    if (count > kMaxParts) {
        count = kMaxParts;
        plan.part_size = size / kMaxParts + (size % kMaxParts != 0 ? 1 : 0);
    }
    plan.parts.reserve(count);
    // Numbers start at 1, which the offset computation in upload_attempt relies on. The cast can't
    // lose bits, as the count is at most 3000.
    for (std::uint64_t n = 1; n <= count; ++n) plan.parts.push_back(FilePartInfo{static_cast<std::uint32_t>(n), {}, {}, {}});
    return plan;
}

// Used for the saved state, so the addresses are written when present. Absent fields get no key at
// all.
OrderedJson part_json(const FilePartInfo& part) {
    OrderedJson out = OrderedJson::object();
    out["part_number"] = part.part_number;
    if (part.upload_url) out["upload_url"] = *part.upload_url;
    if (part.internal_upload_url) out["internal_upload_url"] = *part.internal_upload_url;
    if (part.content_type) out["content_type"] = *part.content_type;
    return out;
}

// Builds a bare copy of each part, so addresses and content type never reach a request body.
OrderedJson part_numbers_json(const std::vector<FilePartInfo>& parts) {
    OrderedJson out = OrderedJson::array();
    for (const auto& part : parts) out.push_back(part_json(FilePartInfo{part.part_number, {}, {}, {}}));
    return out;
}

OrderedJson create_file_json(const CreateFileBody& body) {
    OrderedJson out = OrderedJson::object();
    out["check_name_mode"] = body.check_name_mode;
    out["pre_hash"] = optional_text(body.pre_hash);
    out["content_hash"] = optional_text(body.content_hash);
    out["content_hash_name"] = optional_text(body.content_hash_name);
    out["drive_id"] = body.drive_id;
    out["name"] = body.name;
    out["parent_file_id"] = body.parent_file_id;
    // No list is written as null, but an empty list, as planned for an empty file, as [].
    out["part_info_list"] = body.part_info_list ? part_numbers_json(*body.part_info_list) : OrderedJson(nullptr);
    out["proof_code"] = optional_text(body.proof_code);
    out["proof_version"] = optional_text(body.proof_version);
    out["size"] = body.size;
    out["type"] = body.type;
    return out;
}

OrderedJson list_uploaded_parts_json(const std::string& drive_id, const FileUploadToken& token,
                                     const std::optional<std::string>& marker) {
    OrderedJson out = OrderedJson::object();
    out["drive_id"] = drive_id;
    out["file_id"] = token.file_id;
    out["upload_id"] = token.upload_id;
    // The first page is asked for without this key; later pages pass on the marker of the page
    // before.
    if (marker) out["part_number_marker"] = *marker;
    return out;
}

OrderedJson get_upload_url_json(const std::string& drive_id, const FileUploadToken& token) {
    OrderedJson out = OrderedJson::object();
    out["drive_id"] = drive_id;
    out["upload_id"] = token.upload_id;
    out["file_id"] = token.file_id;
    // Only the parts still in the token are named, so addresses are renewed for what is left to
    // send.
    out["part_info_list"] = part_numbers_json(token.part_info_list);
    return out;
}

// Names the upload by its ids alone; the parts are not repeated.
OrderedJson complete_upload_json(const std::string& drive_id, const FileUploadToken& token) {
    OrderedJson out = OrderedJson::object();
    out["drive_id"] = drive_id;
    out["file_id"] = token.file_id;
    out["upload_id"] = token.upload_id;
    return out;
}

// As in the other readers here, single fields are read without a check and the outcome comes from
// finish.
template <>
Result<FilePartInfo> read_record<FilePartInfo>(const OrderedJson& value) {
    Fields f(value);
    FilePartInfo r;
    r.part_number = f.required<std::uint32_t>("part_number");
    r.upload_url = f.optional<std::string>("upload_url");
    r.internal_upload_url = f.optional<std::string>("internal_upload_url");
    r.content_type = f.optional<std::string>("content_type");
    return f.finish(std::move(r));
}

template <>
Result<CreateFileResult> read_record<CreateFileResult>(const OrderedJson& value) {
    Fields f(value);
    CreateFileResult r;
    r.drive_id = f.required<std::string>("drive_id");
    r.parent_file_id = f.required<std::string>("parent_file_id");
    r.file_id = f.required<std::string>("file_id");
    r.rapid_upload = f.required<bool>("rapid_upload");
    r.upload_id = f.optional<std::string>("upload_id");
    // Stays optional, so a reply without a list can be told from one with an empty list.
    r.part_info_list = read_list<FilePartInfo>(f, "part_info_list", false);
    return f.finish(std::move(r));
}

template <>
Result<FileUploadToken> read_record<FileUploadToken>(const OrderedJson& value) {
    Fields f(value);
    FileUploadToken r;
    r.upload_id = f.required<std::string>("upload_id");
    r.file_id = f.required<std::string>("file_id");
    // encode_upload_token writes null for an absent size, so the field must be optional here; the
    // upload then falls back to kDefaultPartSize.
    r.part_size = f.optional<std::uint64_t>("part_size");
    r.part_info_list = read_list<FilePartInfo>(f, "part_info_list", true).value_or(std::vector<FilePartInfo>{});
    return f.finish(std::move(r));
}

template <>
Result<UploadedPart> read_record<UploadedPart>(const OrderedJson& value) {
    Fields f(value);
    UploadedPart r;
    r.part_number = f.required<std::uint32_t>("part_number");
    // Whether this is present matters: drop_stored_parts does not count a part without it as
    // stored.
    r.part_size = f.optional<std::uint64_t>("part_size");
    return f.finish(std::move(r));
}

template <>
Result<ListUploadedPartsResult> read_record<ListUploadedPartsResult>(const OrderedJson& value) {
    Fields f(value);
    ListUploadedPartsResult r;
    r.file_id = f.required<std::string>("file_id");
    r.upload_id = f.required<std::string>("upload_id");
    r.next_part_number_marker = f.optional<std::string>("next_part_number_marker");
    r.uploaded_parts =
        read_list<UploadedPart>(f, "uploaded_parts", true, true).value_or(std::vector<UploadedPart>{});
    return f.finish(std::move(r));
}

template <>
Result<FilePartUrlResult> read_record<FilePartUrlResult>(const OrderedJson& value) {
    Fields f(value);
    FilePartUrlResult r;
    r.part_info_list = read_list<FilePartInfo>(f, "part_info_list", true).value_or(std::vector<FilePartInfo>{});
    return f.finish(std::move(r));
}

// The parts go through part_json, so the text holds their upload addresses and should not be
// logged.
Result<std::string> encode_upload_token(const FileUploadToken& token) {
    OrderedJson out = OrderedJson::object();
    out["upload_id"] = token.upload_id;
    out["file_id"] = token.file_id;
    out["part_size"] = token.part_size ? OrderedJson(*token.part_size) : OrderedJson(nullptr);
    OrderedJson parts = OrderedJson::array();
    for (const auto& part : token.part_info_list) parts.push_back(part_json(part));
    out["part_info_list"] = std::move(parts);
    return dump_compact_json(out);
}

Result<FileUploadToken> decode_upload_token(std::string_view text) { return parse_reply<FileUploadToken>(text); }

// A refusal body that is not XML, or lacks Code or Message, gives nothing, and the uploader treats
// it as an ordinary failed try. An empty Code element is accepted and yields an empty string.
std::optional<FilePartUploadError> parse_part_upload_error(std::string_view body) {
    pugi::xml_document document;
    if (!document.load_buffer(body.data(), body.size())) return std::nullopt;
    const pugi::xml_node root = document.document_element();
    const pugi::xml_node code = root.child("Code");
    const pugi::xml_node message = root.child("Message");
    // pugixml returns a null node when a child is looked up on a null node, so all three can be
    // checked together here.
    if (!root || !code || !message) return std::nullopt;
    // The texts are copied into strings because pugixml's pointers end with the document.
    return FilePartUploadError{code.text().get(), message.text().get()};
}

}  // namespace cloudapi::storages::aliyundrive_open
