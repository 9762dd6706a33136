/*
 * Answers LOCK and UNLOCK on top of the share's lock table. A LOCK with a blank body renews an
 * existing lock named in the If header; one with a lockinfo body takes a new lock, after the
 * target, its parent and the preconditions have been checked. The table hands out copies and may
 * change between two calls, so its later answers are checked again where they matter. Both renewal
 * and UNLOCK compare the lock's principal, when it has one, with that of the request.
 */
#include "net/webdav/lock_methods.hpp"

#include <algorithm>

#include "net/client_key.hpp"
#include "net/webdav/dav_paths.hpp"
#include "net/webdav/dav_props.hpp"
#include "net/webdav/dav_xml.hpp"
#include "net/webdav/if_header.hpp"

namespace cloudapi::net::webdav {

using kit::Task;

namespace {

// The lock is held by reference across the wait, so callers await this at once while their copy is
// alive. The token goes out in angle brackets, the form handle_unlock requires.
Task<void> respond_lock(DavRequest& dav, std::uint16_t status, const DavLock& lock) {
    ResponseHead head;
    head.status = status;
    head.headers.set("Content-Type", "application/xml; charset=utf-8");
    head.headers.set("Lock-Token", "<" + lock.token + ">");
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:prop xmlns:D=\"DAV:\">" +
                      lockdiscovery_xml({lock}, dav.settings.prefix) + "</D:prop>\n";
    co_await dav.writer.respond(std::move(head), std::move(xml));
}

bool is_blank_body(std::string_view body) {
    return body.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// A lock named in the If header that covers the path, renewed.
Task<void> refresh_lock(DavRequest& dav) {
    auto value = dav.request.headers().get("If");
    // A missing header and a malformed one both end up absent here and get the same 400.
    auto groups = value ? parse_if_header(*value) : std::nullopt;
    if (!groups) {
        co_await respond_status(dav.writer, 400);
        co_return;
    }
    const auto timeout = timeout_header(dav.request);
    // The header may name tokens for other resources, so those not covering this path are passed
    // over. The first lock renewed answers the request; 412 means none was.
    for (const std::string& token : submitted_tokens(*groups)) {
        const auto covering = dav.locks().covering(dav.path);
        const auto it = std::find_if(covering.begin(), covering.end(),
                                     [&](const DavLock& lock) { return lock.token == token; });
        if (it == covering.end()) continue;
        if (it->principal && it->principal != dav.principal) {
            co_await respond_status(dav.writer, 403);
            co_return;
        }
        // The lock can expire after the lookup above; the renewal then returns nothing and the
        // next token is tried.
        if (auto renewed = dav.locks().refresh(dav.path, token, timeout)) {
            co_await respond_lock(dav, 200, *renewed);
            co_return;
        }
    }
    co_await respond_status(dav.writer, 412);
}

// The empty file that a lock of an unmapped path leaves behind.
Task<DavVoid> create_empty_file(DavRequest& dav) {
    OpenOptions create_only{.write = true, .create = true, .create_new = true};
    auto file = co_await dav.fs().open(dav.path, create_only);
    if (!file) co_return std::unexpected(file.error());
    // Nothing is written, but a flush error still counts as a failed creation and makes
    // handle_lock give the lock back.
    co_return co_await (*file)->flush();
}

}  // namespace

Task<void> handle_lock(DavRequest& dav) {
    auto body = co_await read_small_body(dav);
    if (!body) co_return;
    if (is_blank_body(*body)) {
        co_await refresh_lock(dav);
        co_return;
    }
    auto request = parse_lockinfo(*body);
    const auto depth = depth_header(dav.request, Depth::Infinity);
    // The owner is kept for the lock's life and shown to every client that
    // asks: a large one is refused rather than held.
    if (!request || !depth || *depth == Depth::One || request->owner_xml.size() > kMaxLockOwnerXml) {
        co_await respond_status(dav.writer, 400);
        co_return;
    }
    auto meta = co_await dav.fs().metadata(dav.path);
    // NotFound is not an error here: it leads to locking an unmapped path.
    if (!meta && meta.error() != DavError::NotFound) {
        co_await respond_error(dav.writer, meta.error());
        co_return;
    }
    const bool exists = meta.has_value();
    std::vector<GuardedPath> guarded;
    if (!exists) {
        auto parent = parent_path(dav.path);
        // Starting as NotFound lets a path without a parent take the same 409 branch as a missing
        // parent.
        DavResult<DavMetaData> parent_meta = std::unexpected(DavError::NotFound);
        if (parent) parent_meta = co_await dav.fs().metadata(*parent);
        if (!parent_meta || !parent_meta->is_dir) {
            co_await respond_status(dav.writer, 409);
            co_return;
        }
        // Creating the file changes the parent folder, so the parent is put through the
        // precondition check too.
        guarded.push_back({*parent, false});
    }
    auto refused = co_await check_preconditions(dav, std::move(guarded));
    if (refused) {
        co_await respond_status(dav.writer, *refused);
        co_return;
    }
    // Taken before the file is created, so a refused lock leaves no empty file behind.
    auto lock = dav.locks().acquire(dav.path, request->shared, *depth == Depth::Infinity,
                                    std::move(request->owner_xml), dav.principal, timeout_header(dav.request),
                                    client_key(dav.request.remote_endpoint(), dav.request.local_endpoint()));
    if (!lock) {
        co_await respond_status(dav.writer, lock.error() == LockRefusal::Conflict ? 423 : 507);
        co_return;
    }
    if (!exists) {
        auto created = co_await create_empty_file(dav);
        if (!created) {
            // Without this the client would get an error while a lock whose token it never saw
            // blocked the path until expiry.
            dav.locks().release(dav.path, lock->token);
            co_await respond_error(dav.writer, created.error());
            co_return;
        }
    }
    co_await respond_lock(dav, exists ? 200 : 201, *lock);
}

Task<void> handle_unlock(DavRequest& dav) {
    auto value = dav.request.headers().get("Lock-Token");
    std::string_view token = value ? *value : std::string_view{};
    while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
    while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
    // Three characters is the shortest usable form, such as "<a>"; "<>" is refused.
    if (token.size() < 3 || token.front() != '<' || token.back() != '>') {
        co_await respond_status(dav.writer, 400);
        co_return;
    }
    token = token.substr(1, token.size() - 2);
    // A deep lock is found from paths below its root as well, and releasing it there ends the
    // entire lock.
    const auto covering = dav.locks().covering(dav.path);
    const auto it = std::find_if(covering.begin(), covering.end(),
                                 [&](const DavLock& lock) { return lock.token == token; });
    if (it == covering.end()) {
        co_await respond_status(dav.writer, 409);
        co_return;
    }
    if (it->principal && it->principal != dav.principal) {
        co_await respond_status(dav.writer, 403);
        co_return;
    }
    // The result is not needed: a lock that expired since the lookup is gone just the same.
    dav.locks().release(dav.path, token);
    co_await respond_status(dav.writer, 204);
}

}  // namespace cloudapi::net::webdav
