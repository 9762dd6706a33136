// The 189 storage's reply readers, fed a reply body as the storage gets
// it: the XML record reader, asked for every field the body names in every
// form a record reads a field (text, number, time, nested record, list),
// down the nested records; the records the storage reads (listing and
// search pages, family spaces, a created folder, the session renewal and
// complaint, the upload's announcement, held slices, slice addresses and
// their header text); and the saved upload state (JSON), which must write
// and read back when it reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "storages/api189/records.hpp"
#include "storages/api189/upload_state.hpp"
#include "kit/strict_json.hpp"
#include "storages/api189/xml_record.hpp"

namespace {

using cloudapi::storages::api189::Cloud189Page;
using cloudapi::storages::api189::XmlRecord;
using cloudapi::storages::api189::cloud189_held_parts;
using cloudapi::storages::api189::cloud189_session_error_code;
using cloudapi::storages::api189::cloud189_slice_headers;
using cloudapi::storages::api189::parse_189_upload_info;
using cloudapi::storages::api189::read_189_family_list;
using cloudapi::storages::api189::read_189_file_list;
using cloudapi::storages::api189::read_189_folder;
using cloudapi::storages::api189::read_189_init_reply;
using cloudapi::storages::api189::read_189_refresh_session;
using cloudapi::storages::api189::read_189_upload_url;
using cloudapi::storages::api189::read_189_uploaded_parts;
using cloudapi::storages::api189::read_xml_record;
using cloudapi::storages::api189::serialize_189_upload_info;

// Deep enough for the 189 records (a listing holds folders that hold
// files); a deeper body is only read as far as a record would.
constexpr int kDepthLimit = 6;

void read_fields(const XmlRecord& record, pugi::xml_node node, int depth) {
    (void)record.own_text();
    if (depth >= kDepthLimit) return;
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element) continue;
        const std::string_view name = child.name();
        (void)record.text(name);
        (void)record.optional_text(name);
        (void)record.unsigned_number(name);
        (void)record.signed_number(name);
        (void)record.time(name);
        (void)record.optional_record(name);
        if (auto nested = record.record(name)) read_fields(*nested, child, depth + 1);
        for (const XmlRecord& each : record.list(name)) (void)each.own_text();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    pugi::xml_document walk;
    if (walk.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8)) {
        (void)read_xml_record(text, [&](const XmlRecord& root) -> cloudapi::kit::Result<int> {
            read_fields(root, walk.document_element(), 0);
            return 0;
        });
    }
    (void)read_xml_record(text, [](const XmlRecord& root) { return read_189_file_list(root, "_7"); });
    (void)read_xml_record(text, [](const XmlRecord& root) -> cloudapi::kit::Result<Cloud189Page> {
        auto list = root.record("fileList");
        if (!list) return cloudapi::kit::fail(list.error());
        return read_189_file_list(*list, "");
    });
    (void)read_xml_record(text, read_189_family_list);
    (void)read_xml_record(text, [](const XmlRecord& root) { return read_189_folder(root, ""); });
    (void)read_xml_record(text, read_189_refresh_session);
    (void)cloud189_session_error_code(text);
    if (auto json = cloudapi::kit::parse_strict_json(text, cloudapi::kit::ErrorKind::InvalidJsonString)) {
        (void)read_189_init_reply(*json);
    }
    if (auto held = read_189_uploaded_parts(text)) (void)cloud189_held_parts(*held);
    (void)cloud189_held_parts(text);
    if (auto target = read_189_upload_url(text, 1)) (void)cloud189_slice_headers(target->headers);
    (void)cloud189_slice_headers(text);
    if (auto info = parse_189_upload_info(text)) {
        auto written = serialize_189_upload_info(*info);
        if (!written) std::abort();
        auto again = parse_189_upload_info(*written);
        if (!again || !(*again == *info)) std::abort();
    }
    return 0;
}
