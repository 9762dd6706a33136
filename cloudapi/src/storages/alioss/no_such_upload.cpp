/*
 * Recognises the store's reply for an unknown upload id and turns it into an error that callers
 * can identify later by kind and text.
 */
#include "storages/alioss/no_such_upload.hpp"

#include <pugixml.hpp>

namespace cloudapi::storages::alioss {

using kit::CoreError;
using kit::ErrorKind;
using kit::make_error;

namespace {

constexpr std::string_view kNoSuchUploadText = "the object store does not know the upload";

}  // namespace

bool says_no_such_upload(int status, std::string_view body) {
    // Only a 404 body is parsed; text that is not XML counts as no match.
    if (status != 404) return false;
    pugi::xml_document document;
    if (!document.load_buffer(body.data(), body.size())) return false;
    const auto root = document.document_element();
    return std::string_view(root.name()) == "Error" && std::string_view(root.child("Code").text().get()) == "NoSuchUpload";
}

CoreError no_such_upload_error() { return make_error(ErrorKind::NotFound, std::string(kNoSuchUploadText)); }

bool is_no_such_upload(const CoreError& error) {
    // NotFound alone is too broad, so the text must match as well.
    return error.kind() == ErrorKind::NotFound && error.message() == kNoSuchUploadText;
}

}  // namespace cloudapi::storages::alioss
