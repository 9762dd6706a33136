// Small readers of request and reply fields: Range (files and streams),
// Content-Range, percent-decoding (request paths, WebDAV hrefs), and the
// path checks that keep outside names inside their roots. Input: eight
// bytes of file size, then the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "storages/webdav/ids.hpp"
#include "http_client/content_range.hpp"
#include "fuzz/support/fuzz_support.hpp"
#include "kit/vpath.hpp"
#include "net/http/byte_range.hpp"
#include "web/path_guard.hpp"
#include "net/http/percent.hpp"
#include "web/stream_range.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tavrin::fuzz::InputReader input(data, size);
    const std::uint64_t file_size = input.u64();
    const std::string_view text = input.rest();

    // A range that is served must lie inside the file.
    auto range = cloudapi::net::http::evaluate_range(text, file_size);
    if (range.kind == cloudapi::net::http::ByteRange::Kind::Partial &&
        (range.first > range.last || range.last >= file_size))
        std::abort();
    // Streams answer a range of an empty file with an empty 206.
    auto stream = cloudapi::web::evaluate_stream_range(text, file_size);
    if (stream.kind == cloudapi::web::StreamRange::Kind::Partial && file_size > 0 &&
        (stream.start > stream.end || stream.end >= file_size ||
         stream.length != stream.end - stream.start + 1))
        std::abort();

    if (auto content = cloudapi::http_client::parse_content_range(text)) {
        if (content->first.has_value() != content->last.has_value()) std::abort();
        if (content->first && *content->first > *content->last) std::abort();
        if (content->last && content->total && *content->last >= *content->total) std::abort();
    }

    (void)cloudapi::net::http::percent_decode(text);
    (void)cloudapi::storages::webdav::percent_decode(text);
    if (auto id = cloudapi::storages::webdav::id_from_href(text, "/remote.php/dav/files/ann/")) {
        (void)cloudapi::storages::webdav::parent_id(*id);
        // A name taken from a listing is one safe path component.
        if (auto name = cloudapi::storages::webdav::name_of_id(*id); name && !cloudapi::kit::is_safe_path_component(*name))
            std::abort();
    }
    (void)cloudapi::web::is_plain_file_name(text);
    // A static file path never leaves the web root.
    if (auto relative = cloudapi::web::static_relative_path(text)) {
        if (relative->relative.is_absolute()) std::abort();
        for (const auto& part : relative->relative)
            if (part == "..") std::abort();
    }

    // A path's components are each a safe name once cleaned, and its
    // text reads back to the same path.
    cloudapi::kit::VPath path(text);
    if (cloudapi::kit::VPath(path.str()) != path) std::abort();
    (void)cloudapi::kit::is_safe_path_component(text);
    return 0;
}
