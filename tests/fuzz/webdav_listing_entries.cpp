// The step from a WebDAV server's listing to the account's entries: the
// input's first line is the account's root path on the server, the rest the
// multistatus reply. Each item's href becomes an id below the root and the
// id a name; a name that comes out must be one safe path component.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kit/utf8.hpp"
#include "storages/webdav/ids.hpp"
#include "storages/webdav/multistatus.hpp"

namespace {

bool is_safe_component(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos &&
           cloudapi::kit::is_valid_utf8(name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using cloudapi::storages::webdav::child_id;
    using cloudapi::storages::webdav::id_from_href;
    using cloudapi::storages::webdav::name_of_id;
    using cloudapi::storages::webdav::parent_id;
    using cloudapi::storages::webdav::parse_listing;
    using cloudapi::storages::webdav::same_id;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = input.find('\n');
    const std::string_view root = input.substr(0, cut);
    const std::string_view xml = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
    auto items = parse_listing(xml);
    if (!items) return 0;
    for (const auto& item : *items) {
        const auto id = id_from_href(item.href, root);
        if (!id) continue;
        if (!id->starts_with('/')) std::abort();
        (void)same_id(*id, "/");
        (void)parent_id(*id);
        const auto name = name_of_id(*id);
        if (!name) continue;
        if (!is_safe_component(*name)) std::abort();
        (void)child_id(*id, *name);
    }
    return 0;
}
