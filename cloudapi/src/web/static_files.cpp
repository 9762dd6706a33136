/*
 * Serves files in three steps: the method is checked, the request path is turned into a relative
 * one, and that path is looked up under the web root. The lookup sends nothing; it returns a
 * variant holding either the opened file or the kind of answer to give instead, and serve_static
 * turns each outcome into a response. The root path is shared, so every running request keeps it
 * alive.
 */
#include "web/static_files.hpp"

#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "web/file_response.hpp"
#include "net/http/mime_types.hpp"
#include "web/path_guard.hpp"
#include "web/router.hpp"

namespace cloudapi::web {

using kit::Task;
using net::http::content_type_for;

namespace {

// Carries the file already opened, so the object whose type was checked is the one sent. The path
// is kept only to derive the content type.
struct Found {
    std::shared_ptr<OpenFile> file;
    std::filesystem::path path;
};
struct AddSlash {};
struct NotFound {};
// An open error that is_not_found_error does not recognise. It ends in a 500, so such a failure is
// not passed off as a missing file.
struct Failed {};
using Lookup = std::variant<Found, AddSlash, NotFound, Failed>;

Lookup lookup_regular(const std::filesystem::path& root, const std::filesystem::path& relative) {
    auto file = open_local_file(root, relative, true);
    if (!file) {
        return is_not_found_error(file.error()) ? Lookup(NotFound{}) : Lookup(Failed{});
    }
    // A folder that is itself named "index.html" ends here as not found, so the lookup never goes
    // down more than one level.
    if ((*file)->type() != OpenFile::Type::Regular) {
        return NotFound{};
    }
    return Found{std::move(*file), relative};
}

// The file a request names, or what to answer instead (see open_local_file).
Lookup lookup(const std::filesystem::path& root, const StaticPath& request_path) {
    const std::filesystem::path& path = request_path.relative;
    auto file = open_local_file(root, path, true);
    if (!file) {
        return is_not_found_error(file.error()) ? Lookup(NotFound{}) : Lookup(Failed{});
    }
    switch ((*file)->type()) {
        case OpenFile::Type::Directory:
            // Decided before "index.html" is looked for, so a folder without one still redirects
            // first and gives 404 on the second request. Browsers resolve the page's relative
            // links against the folder only when the address ends in a slash.
            if (!request_path.trailing_slash) {
                return AddSlash{};
            }
            return lookup_regular(root, path / "index.html");
        case OpenFile::Type::Regular:
            if (request_path.trailing_slash) {
                return NotFound{};
            }
            return Found{std::move(*file), path};
        case OpenFile::Type::Other:
            break;
    }
    return NotFound{};
}

Task<void> redirect_with_slash(net::Request& request, net::ResponseWriter& writer,
                               const StaticPath& request_path) {
    // A normalized path "/docs" with the query "v=2" becomes "/docs/?v=2".
    std::string location = request_path.normalized + "/";
    if (auto query = request.query(); !query.empty()) {
        location += "?";
        location += query;
    }
    net::ResponseHead head;
    head.status = 307;
    head.headers.set("location", std::move(location));
    net::Bytes empty;
    co_await writer.respond(std::move(head), std::move(empty));
}

Task<void> serve_static(std::shared_ptr<const std::filesystem::path> root, net::Request& request,
                        net::ResponseWriter& writer) {
    if (request.method() != "GET" && request.method() != "HEAD") {
        co_await answer_method_not_allowed(writer, "GET,HEAD");
        co_return;
    }
    auto request_path = static_relative_path(request.path());
    if (!request_path) {
        co_await writer.respond(404);
        co_return;
    }
    Lookup found = lookup(*root, *request_path);
    if (auto* file = std::get_if<Found>(&found)) {
        // The name comes from the path found, not the one requested: a folder's request gets the
        // type of "index.html".
        co_await send_file(request, writer, std::move(file->file),
                           content_type_for(file->path.filename().native()));
    } else if (std::holds_alternative<AddSlash>(found)) {
        co_await redirect_with_slash(request, writer, *request_path);
    } else if (std::holds_alternative<NotFound>(found)) {
        co_await writer.respond(404);
    } else {
        co_await writer.respond(500);
    }
}

}  // namespace

net::Handler static_files_handler(std::filesystem::path web_root) {
    auto root = std::make_shared<const std::filesystem::path>(std::move(web_root));
    return [root](net::Request& request, net::ResponseWriter& writer) {
        return serve_static(root, request, writer);
    };
}

}  // namespace cloudapi::web
