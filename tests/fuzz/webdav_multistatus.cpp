// The WebDAV storage's readers of server replies: the multistatus of a
// listing, the quota properties, the error document of a refusal and the
// HTTP dates inside them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "storages/webdav/multistatus.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view xml(reinterpret_cast<const char*>(data), size);
    (void)cloudapi::storages::webdav::parse_listing(xml);
    (void)cloudapi::storages::webdav::parse_quota(xml);
    (void)cloudapi::storages::webdav::parse_error_document(xml);
    (void)cloudapi::storages::webdav::parse_http_date(xml);
    return 0;
}
