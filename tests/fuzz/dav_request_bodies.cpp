// The WebDAV server's readers of what a client sends: the PROPFIND,
// PROPPATCH and LOCK bodies, the If header (with its evaluation against a
// resource), and request paths and Destination values.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/webdav/dav_paths.hpp"
#include "net/webdav/dav_xml.hpp"
#include "net/webdav/if_header.hpp"

namespace webdav = cloudapi::net::webdav;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)webdav::parse_propfind(text);
    (void)webdav::parse_proppatch(text);
    (void)webdav::parse_lockinfo(text);

    if (auto groups = webdav::parse_if_header(text)) {
        (void)webdav::submitted_tokens(*groups);
        (void)webdav::if_header_holds(*groups, [](const std::optional<std::string>& resource) {
            webdav::IfResourceState state;
            if (!resource) {
                state.etag = "\"1-2\"";
                state.lock_tokens.push_back("opaquelocktoken:00000000-0000-0000-0000-000000000001");
            }
            return state;
        });
    }

    if (auto path = webdav::dav_path_of(text, "/dav")) {
        (void)webdav::parent_path(webdav::normalized(*path));
        (void)webdav::href_of("/dav", *path, true);
    }
    if (auto target = webdav::destination_request_path(text)) {
        (void)webdav::dav_path_of(*target, "/dav");
    }
    return 0;
}
