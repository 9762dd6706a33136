// The storage conformance suite on WebDAV accounts of real servers.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/provider_conformance.hpp"
#include "support/webdav_servers.hpp"
#include "kit/runtime.hpp"
#include "webdav_test_support.hpp"

namespace cloudapi::testing {
namespace {

// A server with its account; the storage handed to the suite keeps it alive.
struct ServedAccount {
    explicit ServedAccount(WebDavTestServer::Kind kind)
        : server(kind), account(server.url(), server.user(), server.password()) {}
    // The order of these two members matters: account is built from the server's address, so
    // server must come first, and in destruction the account goes before the server it talks to.
    WebDavTestServer server;
    RegisteredWebDav account;
};

ConformanceTarget webdav_target(WebDavTestServer::Kind kind) {
    ConformanceTarget target;
    target.name = kind == WebDavTestServer::Kind::Apache ? "Apache" : "Rclone";
    // Each call starts a server of its own. kind is captured by value because the function object
    // outlives this function's parameter.
    target.setup = [kind] {
        auto served = std::make_shared<ServedAccount>(kind);
        served->server.make_folder("work");
        // The storage points at the account's provider but shares ownership of served, so server
        // and account live as long as the suite holds the storage.
        vfs::provider::SharedProvider storage(served, served->account.shared().get());
        return ConformanceSetup{storage, served->account.folder("/work", "work")};
    };
    // Operations the suite is told not to expect here. Listing, folder creation, rename, move,
    // delete and upload are not on the list, so they remain expected.
    target.unsupported = {
        "load_from_messagepack",
        "search",
        "copy_entry",
        "create_tmp_local_file",
        "load_tmp_local_file",
        "lazy_read",
        "read",
        "write",
        "truncate",
        "copy",
        "get_file_detail_properties",
        "add_offline_files",
        "remove_offline_files",
        "get_offline_files",
        "get_offline_files_by_path",
        "add_shared_link",
        "logout",
        "start_cloud_event_listene_in_background",
        "start_cloud_event_listener",
        "stop_cloud_event_listener",
        "load_cloud_events",
    };
    return target;
}

TAVRIN_PROVIDER_CONFORMANCE(WebDavAPI, webdav_target(WebDavTestServer::Kind::Apache),
                            webdav_target(WebDavTestServer::Kind::Rclone));

}  // namespace
}  // namespace cloudapi::testing
