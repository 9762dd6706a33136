// The storage conformance suite on a 123pan account of the fake platform.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api123_test_support.hpp"
#include "support/provider_conformance.hpp"

namespace cloudapi::testing {
namespace {

// The fake with its registered account; the storage handed to the suite
// keeps both alive.
struct FakeAccount {
    FakeAccount() : account(pan) {}
    Fake123pan pan;
    Registered123 account;
};

ConformanceTarget cloud123_target() {
    ConformanceTarget target;
    target.name = "Fake123pan";
    target.setup = [] {
        auto served = std::make_shared<FakeAccount>();
        const auto work = served->pan.add_folder(0, "work");
        vfs::provider::SharedProvider storage(served, &served->account.api());
        return ConformanceSetup{storage, served->account.folder(std::to_string(work), "work")};
    };
    target.unsupported = {
        "copy_entry",
        "create_tmp_local_file",
        "load_tmp_local_file",
        "lazy_read",
        "read",
        "write",
        "truncate",
        "copy",
        "get_file_detail_properties",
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

TAVRIN_PROVIDER_CONFORMANCE(Cloud123, cloud123_target());

}  // namespace
}  // namespace cloudapi::testing
