/*
 * Turns one HTTP request into a call of the matching WebDAV method function. handle() maps the
 * request path below the prefix, bundles it with the settings, request, writer and principal into
 * a DavRequest, and dispatch() picks the function by method name. Answers go through a writer that
 * sets the Date header on the response head. A path that cannot be mapped is answered 400 before
 * the method is looked at.
 */
#include "net/webdav/dav_handler.hpp"

#include <chrono>

#include "kit/clock.hpp"
#include "net/forwarding_writer.hpp"
#include "net/http/http_date.hpp"
#include "net/webdav/dav_paths.hpp"
#include "net/webdav/dav_request.hpp"
#include "net/webdav/file_methods.hpp"
#include "net/webdav/lock_methods.hpp"
#include "net/webdav/propfind_method.hpp"
#include "net/webdav/tree_methods.hpp"

namespace cloudapi::net::webdav {

using kit::Task;

namespace {

constexpr const char* kAllowedMethods =
    "OPTIONS, GET, HEAD, PUT, DELETE, PROPFIND, PROPPATCH, MKCOL, COPY, MOVE, LOCK, UNLOCK";

// Every answer of the share carries its Date, as an origin server's must.
class DatedWriter : public ForwardingWriter {
public:
    using ForwardingWriter::ForwardingWriter;

protected:
    void adjust_head(ResponseHead& head) override {
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
            kit::clock().system_now().time_since_epoch());
        head.headers.set("Date", http::format_http_date(now.count()));
    }
};

Task<void> handle_options(DavRequest& dav) {
    ResponseHead head;
    head.status = 200;
    head.headers.set("DAV", "1, 2");
    head.headers.set("MS-Author-Via", "DAV");
    head.headers.set("Allow", kAllowedMethods);
    co_await dav.writer.respond(std::move(head), {});
}

Task<void> dispatch(DavRequest& dav) {
    // Names are compared exactly, so "get" in lower case falls through to the 405 at the end.
    const std::string& method = dav.request.method();
    if (method == "OPTIONS") {
        co_await handle_options(dav);
        co_return;
    }
    if (method == "PROPFIND") {
        co_await handle_propfind(dav);
        co_return;
    }
    if (method == "PROPPATCH") {
        co_await handle_proppatch(dav);
        co_return;
    }
    if (method == "GET") {
        // GET and HEAD share one function, as COPY and MOVE do below; the flag is true for HEAD
        // and for MOVE.
        co_await handle_get(dav, false);
        co_return;
    }
    if (method == "HEAD") {
        co_await handle_get(dav, true);
        co_return;
    }
    if (method == "PUT") {
        co_await handle_put(dav);
        co_return;
    }
    if (method == "MKCOL") {
        co_await handle_mkcol(dav);
        co_return;
    }
    if (method == "DELETE") {
        co_await handle_delete(dav);
        co_return;
    }
    if (method == "COPY") {
        co_await handle_copy_move(dav, false);
        co_return;
    }
    if (method == "MOVE") {
        co_await handle_copy_move(dav, true);
        co_return;
    }
    if (method == "LOCK") {
        co_await handle_lock(dav);
        co_return;
    }
    if (method == "UNLOCK") {
        co_await handle_unlock(dav);
        co_return;
    }
    ResponseHead head;
    head.status = 405;
    head.headers.set("Allow", kAllowedMethods);
    co_await dav.writer.respond(std::move(head), {});
}

}  // namespace

DavHandler::DavHandler(DavSettings settings)
    : settings_(std::make_shared<const DavSettings>(std::move(settings))) {}

Task<void> DavHandler::handle(Request& request, ResponseWriter& writer,
                              std::optional<std::string> principal) const {
    // A reference of the coroutine's own keeps the settings alive across suspensions, even if this
    // DavHandler is destroyed meanwhile.
    auto settings = settings_;
    DatedWriter dated(writer);
    auto path = dav_path_of(request.path(), settings->prefix);
    if (!path) {
        co_await dated.respond(400);
        co_return;
    }
    // Normalizing makes "/a/" and "/a" reach the method functions as the same "/a", the form
    // parent_path() and is_at_or_below() expect.
    DavRequest dav{*settings, request, dated, normalized(*path), std::move(principal)};
    co_await dispatch(dav);
}

}  // namespace cloudapi::net::webdav
