/*
 * Sets up the WebDAV engine for "/dav" and puts the credentials check in front of it. The engine
 * and the guest setting are fixed when the route is made, while the secrets are read again for
 * each request. A request then runs as the named user, as a guest, or ends in a 401.
 */
#include "web/dav_share/dav_route.hpp"

#include "kit/clock.hpp"
#include "vfs/entry/names.hpp"
#include "vfs/virtual_file_system.hpp"
#include "web/dav_share/dav_auth.hpp"
#include "web/dav_share/webdav_fs.hpp"

namespace cloudapi::web::dav_share {

using kit::Task;
using kit::clock;
using settings::WebConfig;
using settings::config_file;
using vfs::get_file_system;
using vfs::entry::alike_path;

namespace {

constexpr const char* kPrefix = "/dav";

Task<void> answer_unauthorized(net::ResponseWriter& writer) {
    net::ResponseHead head;
    head.status = 401;
    // A 401 has to carry this challenge; clients take from it that they should ask for a name and
    // password.
    head.headers.set("WWW-Authenticate", "Basic realm=\"tavrin-webdav\"");
    co_await writer.respond(std::move(head), "Authentication required");
}

}  // namespace

std::shared_ptr<const net::webdav::DavHandler> build_dav_handler(const WebConfig& config) {
    net::webdav::DavSettings settings;
    settings.prefix = kPrefix;
    settings.fs = std::make_shared<WebDavFs>(get_file_system(), config.webdav_root, config.webdav_readonly);
    // Locks compare paths with their names in Windows-compatible form: "a:b"
    // may open the "a：b" stored earlier, so a lock on one holds against both.
    settings.locks = std::make_shared<net::webdav::LockTable>(
        [](std::string_view path) { return alike_path(path); });
    return std::make_shared<const net::webdav::DavHandler>(std::move(settings));
}

// The handler is taken by value, so the coroutine keeps the engine alive until the request ends;
// `request` and `writer` are references and must outlive the task.
Task<void> handle_dav_request(std::shared_ptr<const net::webdav::DavHandler> handler, bool enable_guest,
                              net::Request& request, net::ResponseWriter& writer) {
    std::optional<BasicCredentials> credentials;
    if (auto header = request.headers().get("Authorization")) credentials = parse_basic_credentials(*header);
    const AuthOutcome outcome = check_credentials(credentials, current_secrets());
    const auto client = request.remote_endpoint().address();
    if (outcome == AuthOutcome::Accepted) {
        // `credentials` is set here, since check_credentials answers Anonymous when there are
        // none.
        co_await handler->handle(request, writer, credentials->user);
        co_return;
    }
    if (outcome == AuthOutcome::Rejected) {
        const auto delay = failure_backoff().record_failure(client, std::chrono::steady_clock::now());
        // The hold lives to the end of this block and so spans the whole sleep.
        const net::ConnectionHold held = request.hold_connection();
        co_await clock().sleep(delay);
    }
    // Reached by rejected requests too, once their delay is over: with guests let in, a wrong
    // password leads to guest access, not to a 401.
    if (enable_guest) {
        co_await handler->handle(request, writer, std::nullopt);
        co_return;
    }
    co_await answer_unauthorized(writer);
}

net::Handler dav_route() {
    auto loaded = config_file().config();
    const WebConfig web = loaded ? loaded->webconfig : WebConfig{};
    auto handler = build_dav_handler(web);
    const bool guest = web.webdav_enable_guest;
    // A plain lambda that passes a copy of the shared handler into the coroutine, so the task does
    // not lean on the lambda's captures.
    return [handler, guest](net::Request& request, net::ResponseWriter& writer) -> Task<void> {
        return handle_dav_request(handler, guest, request, writer);
    };
}

}  // namespace cloudapi::web::dav_share
