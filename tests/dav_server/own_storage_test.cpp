// The project's own WebDAV storage added as an account against this
// share: the tree served to itself through another account, checked by the
// conformance suite every storage runs (awkward names included).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "storages/webdav/webdav_api.hpp"
#include "vfs/provider/cloud_api_registry.hpp"
#include "dav_server/dav_service.hpp"
#include "vfs/entry/entry.hpp"
#include "http_client/http_client.hpp"
#include "support/provider_conformance.hpp"

namespace cloudapi::testing {

using cloudapi::http_client::get_http_client;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::EntryAttr;
using cloudapi::vfs::entry::FileType;
using cloudapi::vfs::provider::cloud_api_registry;

namespace {

// The running share and a storage of ours signed in to it; the storage
// handed to the suite keeps both alive.
struct ServedShare {
    ServedShare() : service("own-storage") {
        service.start();
        auto made = storages::webdav::WebDavAPI::create(
            storages::webdav::WebDavLoginInfo{service.url() + "/local", "any", service.device_token()}, get_http_client(false, false));
        if (!made) throw std::runtime_error(made.error().display());
        storage = std::move(*made);
        cloud_api_registry().insert(storage, "/webdav-own-share");
        const auto made_folder = dav_test::http_request(service.port(), "MKCOL", "/dav/local/work",
                                                        {{"Authorization", service.authorization()}});
        if (made_folder.status != 201) throw std::runtime_error("MKCOL of the work folder failed");
    }
    ~ServedShare() { cloud_api_registry().remove(storage->api_name(), storage->api_user()); }

    dav_test::DavService service;
    std::shared_ptr<storages::webdav::WebDavAPI> storage;
};

ConformanceTarget own_share_target() {
    ConformanceTarget target;
    target.name = "OwnShare";
    target.setup = [] {
        auto served = std::make_shared<ServedShare>();
        vfs::provider::SharedProvider storage(served, served->storage.get());
        auto workdir = std::make_shared<Entry>(
            Entry::make(EntryAttr::make("/work", "work", FileType::Directory), *served->storage));
        return ConformanceSetup{storage, workdir};
    };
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

TAVRIN_PROVIDER_CONFORMANCE(DavShareAsStorage, own_share_target());

}  // namespace
}  // namespace cloudapi::testing
