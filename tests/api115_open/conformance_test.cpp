// The storage conformance suite on a 115 open-platform account of the fake
// platform's tree.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/fake_115open_drive.hpp"
#include "support/provider_conformance.hpp"

namespace cloudapi::testing {

using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::EntryAttr;
using cloudapi::vfs::entry::FileType;

namespace {

// The fake with an account of it; the storage handed to the suite keeps
// both alive.
struct FakeAccount {
    Fake115OpenDrive drive;
    std::shared_ptr<storages::api115_open::Cloud115OpenAPI> account = drive.account();
};

ConformanceTarget cloud115_open_target() {
    ConformanceTarget target;
    target.name = "Fake115Open";
    target.setup = [] {
        auto served = std::make_shared<FakeAccount>();
        const auto work = served->drive.add_folder(0, "work");
        vfs::provider::SharedProvider storage(served, served->account.get());
        auto workdir = std::make_shared<Entry>(
            Entry::make(EntryAttr::make(std::to_string(work), "work", FileType::Directory), *storage));
        return ConformanceSetup{storage, workdir};
    };
    target.unsupported = {
        "create_tmp_local_file",
        "load_tmp_local_file",
        "lazy_read",
        "read",
        "write",
        "truncate",
        "copy",
        "add_shared_link",
        "logout",
        "start_cloud_event_listene_in_background",
        "start_cloud_event_listener",
        "stop_cloud_event_listener",
        "load_cloud_events",
    };
    return target;
}

TAVRIN_PROVIDER_CONFORMANCE(Cloud115Open, cloud115_open_target());

}  // namespace
}  // namespace cloudapi::testing
