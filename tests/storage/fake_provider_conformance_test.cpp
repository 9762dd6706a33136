// The fake storage passes the conformance suite, which shows the suite
// itself works before real storages run it.
#include <gtest/gtest.h>

#include "support/fake_provider.hpp"
#include "support/provider_conformance.hpp"

namespace cloudapi::testing {
namespace {

// Describes the fake storage as a conformance target, hands it to the macro that runs the shared
// suite on it, and checks that the suite's awkward names really contain the characters listed
// here.
ConformanceTarget fake_target() {
    ConformanceTarget target;
    target.name = "FakeProvider";
    target.setup = [] {
        // Each call builds a new provider with its own work folder, so nothing one setup stores
        // can reach another.
        auto fake = std::make_shared<FakeProvider>();
        const std::string work = fake->add_folder(fake->root_id(), "work");
        return ConformanceSetup{fake, fake->entry_of(work)};
    };
    target.unsupported = {
        "load_from_messagepack", "save_to_messagepack", "create_tmp_local_file",
        "load_tmp_local_file",   "lazy_read",           "read",
        "write",                 "truncate",            "copy",
        "add_offline_files",     "remove_offline_files",
        "get_offline_files",     "get_offline_files_by_path", "add_shared_link",
        "logout",                "start_cloud_event_listene_in_background",
        "start_cloud_event_listener", "stop_cloud_event_listener", "load_cloud_events",
    };
    return target;
}

TAVRIN_PROVIDER_CONFORMANCE(Fake, fake_target());

TEST(ConformanceSuite, NastyNamesCoverTheAwkwardCharacters) {
    std::string all;
    for (const auto& name : nasty_names()) all += name;
    for (const char* piece : {" ", "\"", "'", "?", "<", ">", "&", "+", "é", "中", "≠"}) {
        // The names were joined first, so a piece may come from any of them.
        EXPECT_NE(all.find(piece), std::string::npos) << piece;
    }
    for (const auto& name : nasty_names()) {
        // Either character would act as a path separator, so no name may contain one.
        EXPECT_EQ(name.find_first_of("/\\"), std::string::npos) << name;
    }
}

}  // namespace
}  // namespace cloudapi::testing
