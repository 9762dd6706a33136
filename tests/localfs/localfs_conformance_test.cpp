// The storage conformance suite on a local-folder account.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "storages/apilocalfile.hpp"
#include "vfs/provider/cloud_api_registry.hpp"
#include "support/provider_conformance.hpp"

namespace {

// Describes the local-folder storage to the conformance suite: how to make a fresh account and
// which operations it does without. Each setup call builds a new folder with a "work" folder in
// it, and registers the storage before handing it out.
cloudapi::testing::ConformanceTarget local_folder_target() {
    cloudapi::testing::ConformanceTarget target;
    target.name = "LocalFolder";
    target.setup = [] {
        // Shared by all setup calls, so they get conformance-0, conformance-1 and so on.
        static std::atomic<int> counter{0};
        // TAVRIN_HOME must be set, since getenv's result goes straight into a path.
        auto root = std::filesystem::path(std::getenv("TAVRIN_HOME")) /
                    ("conformance-" + std::to_string(counter++));
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root / "work");
        auto storage = std::make_shared<cloudapi::storages::LocalFsAPI>(root.string());
        cloudapi::vfs::provider::cloud_api_registry().insert(storage, "/" + root.filename().string());
        // The id is the absolute path on disk, while the name is only its last component.
        auto workdir = std::make_shared<cloudapi::vfs::entry::Entry>(cloudapi::vfs::entry::Entry::make(
            cloudapi::vfs::entry::EntryAttr::make((root / "work").string(), "work",
                                      cloudapi::vfs::entry::FileType::Directory),
            *storage));
        return cloudapi::testing::ConformanceSetup{storage, workdir};
    };
    // Plain strings, so the compiler does not notice a name that matches nothing.
    target.unsupported = {
        "load_from_messagepack",
        "search",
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

TAVRIN_PROVIDER_CONFORMANCE(LocalFsAPI, local_folder_target());

}  // namespace
