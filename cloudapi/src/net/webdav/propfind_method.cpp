#include "net/webdav/propfind_method.hpp"

#include <algorithm>

#include "net/webdav/dav_paths.hpp"
#include "net/webdav/dav_props.hpp"

namespace cloudapi::net::webdav {

using kit::Task;

namespace {

// A listing's multistatus goes out in pieces of about this size, each made
// only once the client can take it: a client that reads slowly holds one
// piece of a large folder's answer, not all of it.
constexpr std::size_t kPiece = 64 * 1024;

bool wants_quota(const PropfindRequest& request) {
    return std::any_of(request.props.begin(), request.props.end(), is_quota_property);
}

// The 207 answer of a Depth 1 PROPFIND: `out` (the opening and the folder's
// own response), then one response per child, each child taken from the
// listing only when its piece is made.
Task<void> send_multistatus(DavRequest& dav, std::string out, DavDirListing& children,
                            const PropfindRequest& request, const std::optional<DavQuota>& quota) {
    ResponseHead head;
    head.status = 207;
    head.headers.set("Content-Type", "application/xml; charset=utf-8");
    auto sent = co_await dav.writer.send_head(std::move(head));
    if (!sent) co_return;
    const std::string& prefix = dav.settings.prefix;
    const FolderLocks locks = dav.locks().for_listing(dav.path);
    while (const std::optional<DavDirEntry> child = children.next()) {
        if (out.size() >= kPiece) {
            // Swapped out rather than moved: g++ 12 warns falsely (restrict)
            // on a move out of a coroutine's parameter.
            std::string piece;
            piece.swap(out);
            auto written = co_await dav.writer.write(std::move(piece));
            if (!written) co_return;
            auto room = co_await dav.writer.reserve(kPiece);
            if (!room) co_return;
        }
        const std::string path = child_path(dav.path, child->name);
        out += propfind_response(dav.href(path, child->meta.is_dir), child->meta, request,
                                 locks.covering_child(path), prefix, quota);
    }
    out += kMultistatusClose;
    std::string last;
    last.swap(out);
    auto written = co_await dav.writer.write(std::move(last));
    if (!written) co_return;
    co_await dav.writer.finish();
}

}  // namespace

Task<void> handle_propfind(DavRequest& dav) {
    auto body = co_await read_small_body(dav);
    if (!body) co_return;
    auto request = parse_propfind(*body);
    const auto depth = depth_header(dav.request, Depth::Infinity);
    if (!request || !depth) {
        co_await respond_status(dav.writer, 400);
        co_return;
    }
    std::vector<GuardedPath> none;
    if (auto refused = co_await check_preconditions(dav, std::move(none))) {
        co_await respond_status(dav.writer, *refused);
        co_return;
    }
    auto meta = co_await dav.fs().metadata(dav.path);
    if (!meta) {
        co_await respond_error(dav.writer, meta.error());
        co_return;
    }
    // A file has nothing below it: any depth lists the file alone.
    if (*depth == Depth::Infinity && meta->is_dir) {
        std::string xml(
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<D:error xmlns:D=\"DAV:\"><D:propfind-finite-depth/></D:error>\n");
        co_await respond_xml(dav.writer, 403, std::move(xml));
        co_return;
    }
    std::optional<DavQuota> quota;
    if (wants_quota(*request)) {
        auto answer = co_await dav.fs().quota();
        if (answer) quota = *answer;
    }
    const std::string& prefix = dav.settings.prefix;
    std::string out(kMultistatusOpen);
    out += propfind_response(dav.href(dav.path, meta->is_dir), *meta, *request, dav.locks().covering(dav.path),
                             prefix, quota);
    if (!meta->is_dir || *depth != Depth::One) {
        out += kMultistatusClose;
        co_await respond_xml(dav.writer, 207, std::move(out));
        co_return;
    }
    auto children = co_await dav.fs().read_dir(dav.path);
    if (!children) {
        co_await respond_error(dav.writer, children.error());
        co_return;
    }
    co_await send_multistatus(dav, std::move(out), **children, *request, quota);
}

Task<void> handle_proppatch(DavRequest& dav) {
    auto body = co_await read_small_body(dav);
    if (!body) co_return;
    auto names = parse_proppatch(*body);
    if (!names) {
        co_await respond_status(dav.writer, 400);
        co_return;
    }
    auto meta = co_await dav.fs().metadata(dav.path);
    if (!meta) {
        co_await respond_error(dav.writer, meta.error());
        co_return;
    }
    std::vector<GuardedPath> guarded{GuardedPath{dav.path, false}};
    auto refused = co_await check_preconditions(dav, std::move(guarded));
    if (refused) {
        co_await respond_status(dav.writer, *refused);
        co_return;
    }
    std::string out(kMultistatusOpen);
    out += proppatch_response(dav.href(dav.path, meta->is_dir), *names);
    out += kMultistatusClose;
    co_await respond_xml(dav.writer, 207, std::move(out));
}

}  // namespace cloudapi::net::webdav
