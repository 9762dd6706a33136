// The object store's multipart-upload replies, fed a reply body as the
// uploader gets it: the initiation reply, a page of the part listing, and
// the refusal that says the upload is gone. The completion body built from
// a page's parts must read as XML.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <pugixml.hpp>

#include "storages/alioss/multipart.hpp"
#include "storages/alioss/no_such_upload.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace cloudapi::storages::alioss;
    using cloudapi::storages::alioss::build_complete_multipart_upload_xml;
    using cloudapi::storages::alioss::read_initiate_multipart_reply;
    using cloudapi::storages::alioss::read_list_parts_reply;
    using cloudapi::storages::alioss::says_no_such_upload;
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)read_initiate_multipart_reply(text);
    (void)says_no_such_upload(404, text);
    if (auto page = read_list_parts_reply(text)) {
        const std::string body = build_complete_multipart_upload_xml(page->parts);
        pugi::xml_document document;
        if (!document.load_buffer(body.data(), body.size())) std::abort();
    }
    return 0;
}
