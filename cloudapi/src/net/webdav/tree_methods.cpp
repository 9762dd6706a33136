/*
 * Serves the WebDAV requests that create, remove, copy or move entries. The handlers check the
 * request first, then look up metadata, then pass the paths a change touches to
 * check_preconditions, and call the file system last; a check that fails ends the coroutine before
 * that call. Locks are dropped only after the file system reports success, so a failed change
 * leaves them as they were. The parent check also serves later steps, which dereference
 * parent_path without testing it again.
 */
#include "net/webdav/tree_methods.hpp"

#include "net/webdav/dav_paths.hpp"

namespace cloudapi::net::webdav {

using kit::Task;

namespace {

// True when `path` has a parent and that parent is an existing collection.
Task<bool> parent_is_collection(DavRequest& dav, const std::string& path) {
    auto parent = parent_path(path);
    if (!parent) co_return false;
    auto meta = co_await dav.fs().metadata(*parent);
    // A metadata error of whatever kind counts as no parent, and both callers answer it with 409.
    co_return meta && meta->is_dir;
}

// `is_dir` must come from the metadata of `path`, as it alone picks the file system call. The
// locks on the path and below it go once the entry is gone.
Task<DavVoid> remove(DavRequest& dav, const std::string& path, bool is_dir) {
    DavVoid removed;
    if (is_dir) {
        removed = co_await dav.fs().remove_dir(path);
    } else {
        removed = co_await dav.fs().remove_file(path);
    }
    if (removed) dav.locks().remove_at_or_below(path);
    co_return removed;
}

// The authority the request was sent to: its Host header, else the address
// it arrived on.
std::string own_host(const Request& request) {
    if (auto host = request.headers().get("Host"); host && !host->empty()) return std::string(*host);
    const auto& local = request.local_endpoint();
    // An IPv6 address contains colons, so brackets keep the port apart: address A with port 8080
    // gives "[A]:8080", where an IPv4 address gives "A:8080".
    if (local.address().is_v6()) return "[" + local.address().to_string() + "]:" + std::to_string(local.port());
    return local.address().to_string() + ":" + std::to_string(local.port());
}

}  // namespace

Task<void> handle_mkcol(DavRequest& dav) {
    auto body = co_await read_small_body(dav);
    if (!body) co_return;
    // No body format is supported here, so a request that carries one is refused before the tree
    // is looked at.
    if (!body->empty()) {
        co_await respond_status(dav.writer, 415);
        co_return;
    }
    auto meta = co_await dav.fs().metadata(dav.path);
    if (meta) {
        co_await respond_status(dav.writer, 405);
        co_return;
    }
    // Only NotFound means that the name is free; after another error nothing is known about it, so
    // nothing is created.
    if (meta.error() != DavError::NotFound) {
        co_await respond_error(dav.writer, meta.error());
        co_return;
    }
    const bool parent_ok = co_await parent_is_collection(dav, dav.path);
    if (!parent_ok) {
        co_await respond_status(dav.writer, 409);
        co_return;
    }
    // parent_path has a value here, since parent_is_collection returned true. The parent is
    // guarded too because its list of members changes.
    std::vector<GuardedPath> guarded{{dav.path, false}, {*parent_path(dav.path), false}};
    auto refused = co_await check_preconditions(dav, std::move(guarded));
    if (refused) {
        co_await respond_status(dav.writer, *refused);
        co_return;
    }
    auto created = co_await dav.fs().create_dir(dav.path);
    if (!created) {
        co_await respond_error(dav.writer, created.error());
        co_return;
    }
    co_await respond_status(dav.writer, 201);
}

Task<void> handle_delete(DavRequest& dav) {
    // Refusing the root first also means that the parent_path dereference further down deals with
    // a path below it.
    if (dav.path == "/") {
        co_await respond_status(dav.writer, 403);
        co_return;
    }
    auto meta = co_await dav.fs().metadata(dav.path);
    if (!meta) {
        if (meta.error() == DavError::NotFound) {
            // A file only queued for upload has no entry yet: the remove
            // still tells the queue, and the client learns it is gone.
            auto removed = co_await dav.fs().remove_file(dav.path);
            co_await respond_status(dav.writer, removed ? 204 : 404);
            co_return;
        }
        co_await respond_error(dav.writer, meta.error());
        co_return;
    }
    if (meta->fixed) {
        co_await respond_status(dav.writer, 403);
        co_return;
    }
    const auto depth = depth_header(dav.request, Depth::Infinity);
    // Deleting a folder takes everything below it, so a folder accepts no depth but infinity. For
    // a file each valid depth means the same.
    if (!depth || (meta->is_dir && *depth != Depth::Infinity)) {
        co_await respond_status(dav.writer, 400);
        co_return;
    }
    std::vector<GuardedPath> guarded{{dav.path, true}, {*parent_path(dav.path), false}};
    auto refused = co_await check_preconditions(dav, std::move(guarded));
    if (refused) {
        co_await respond_status(dav.writer, *refused);
        co_return;
    }
    auto removed = co_await remove(dav, dav.path, meta->is_dir);
    if (!removed) {
        co_await respond_error(dav.writer, removed.error());
        co_return;
    }
    co_await respond_status(dav.writer, 204);
}

// Carries out COPY, or MOVE when `move` is set. For example, a COPY of /a to an existing /b with
// overwriting allowed passes the 412 test, asks check_copy, copies, drops the locks at /b and
// answers 204; had /b not existed, the answer would be 201.
Task<void> handle_copy_move(DavRequest& dav, bool move) {
    auto header = dav.request.headers().get("Destination");
    auto request_path = header ? destination_request_path(*header) : std::nullopt;
    if (!request_path) {
        co_await respond_status(dav.writer, 400);
        co_return;
    }
    // `header` can be dereferenced: request_path has a value only when the header was present.
    if (!destination_on_this_host(*header, own_host(dav.request), dav.request.is_tls(),
                                  dav.request.local_endpoint().port())) {
        // Another server's resource: nothing is moved or copied here.
        co_await respond_status(dav.writer, 502);
        co_return;
    }
    auto decoded = dav_path_of(*request_path, dav.settings.prefix);
    if (!decoded) {
        // Another server's resource, or no resource at all.
        co_await respond_status(dav.writer, request_path->starts_with(dav.settings.prefix) ? 400 : 502);
        co_return;
    }
    // The comparisons, guards and file system calls below all use this one normalized form of the
    // destination.
    const std::string dest = normalized(*decoded);
    auto meta = co_await dav.fs().metadata(dav.path);
    if (!meta) {
        co_await respond_error(dav.writer, meta.error());
        co_return;
    }
    const auto depth = depth_header(dav.request, Depth::Infinity);
    // Depth 1 is refused for both methods. A COPY takes 0 or infinity; a MOVE of a folder takes
    // infinity alone, since a folder cannot leave its members behind, while a MOVE of a file may
    // also say 0.
    const bool depth_ok = depth && *depth != Depth::One && !(move && meta->is_dir && *depth != Depth::Infinity);
    if (!depth_ok) {
        co_await respond_status(dav.writer, 400);
        co_return;
    }
    // For a folder, neither path may lie within the other: it cannot be placed inside itself, and
    // replacing a destination that holds the source would destroy the source. Equal paths are
    // refused for files as well.
    if (dav.path == "/" || dest == "/" || is_at_or_below(dest, dav.path) ||
        (meta->is_dir && is_at_or_below(dav.path, dest))) {
        co_await respond_status(dav.writer, 403);
        co_return;
    }
    const bool parent_ok = co_await parent_is_collection(dav, dest);
    if (!parent_ok) {
        co_await respond_status(dav.writer, 409);
        co_return;
    }
    auto existing = co_await dav.fs().metadata(dest);
    // A fixed entry may be the source of a COPY, but it is neither moved away nor replaced.
    if ((move && meta->fixed) || (existing && existing->fixed)) {
        co_await respond_status(dav.writer, 403);
        co_return;
    }
    const bool overwrite = overwrite_allowed(dav.request);
    if (existing && !overwrite) {
        co_await respond_status(dav.writer, 412);
        co_return;
    }
    std::vector<GuardedPath> guarded{{dest, true}, {*parent_path(dest), false}};
    // A COPY leaves its source as it is, so only a MOVE has the source and the source's parent
    // guarded.
    if (move) {
        guarded.push_back({dav.path, true});
        guarded.push_back({*parent_path(dav.path), false});
    }
    auto refused = co_await check_preconditions(dav, std::move(guarded));
    if (refused) {
        co_await respond_status(dav.writer, *refused);
        co_return;
    }
    // A folder copied with Depth 0 is the folder alone, without its members.
    const bool folder_alone = !move && meta->is_dir && *depth == Depth::Zero;
    // Asked before the destination is touched, and only when contents are copied; a MOVE and a
    // folder copied alone copy none.
    if (!move && !folder_alone) {
        auto allowed = co_await dav.fs().check_copy(dav.path, dest);
        if (!allowed) {
            co_await respond_error(dav.writer, allowed.error());
            co_return;
        }
    }
    // The destination is replaced by the change itself, once what replaces
    // it is in place: a refused or failed MOVE or COPY leaves it as it was,
    // and so does a folder copied alone whose new, empty folder cannot be
    // made.
    DavVoid done;
    if (move) {
        done = co_await dav.fs().rename(dav.path, dest, overwrite);
    } else if (folder_alone && existing) {
        // No overwrite flag is needed: an existing destination that must not be overwritten was
        // answered with 412 above.
        done = co_await dav.fs().replace_with_dir(dest);
    } else if (folder_alone) {
        done = co_await dav.fs().create_dir(dest);
    } else {
        done = co_await dav.fs().copy(dav.path, dest, overwrite);
    }
    // These locks belonged to the entry that was replaced, not to the one that now has its name.
    if (done && existing) dav.locks().remove_at_or_below(dest);
    if (!done) {
        co_await respond_error(dav.writer, done.error());
        co_return;
    }
    // Locks do not travel with a moved entry: those of the old path end here and none are set at
    // the destination.
    if (move) dav.locks().remove_at_or_below(dav.path);
    co_await respond_status(dav.writer, existing ? 204 : 201);
}

}  // namespace cloudapi::net::webdav
