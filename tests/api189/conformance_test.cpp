// The storage conformance suite on a 189 Cloud account over the fake, in
// the personal space and inside the family space.
#include <gtest/gtest.h>

#include <memory>

#include "vfs/provider/cloud_api_registry.hpp"
#include "support/fake_189.hpp"
#include "support/provider_conformance.hpp"

namespace cloudapi::testing {

using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::EntryAttr;
using cloudapi::vfs::entry::FileType;
using cloudapi::vfs::provider::cloud_api_registry;

namespace {

// The fake and its registered account; the storage handed to the suite
// keeps both alive.
struct ServedAccount {
    // Registration waits for the constructor body, when both fields exist, and the destructor body
    // removes the account before either of them is torn down.
    ServedAccount() : api(fake.account()) { cloud_api_registry().insert(api, "/189"); }
    ~ServedAccount() { cloud_api_registry().remove(api->api_name(), api->api_user()); }
    // Must stay declared above api, since api is initialised from fake.account() and fields are
    // built in the order of declaration.
    Fake189 fake;
    std::shared_ptr<storages::api189::Cloud189API> api;
};

ConformanceTarget target(bool family) {
    ConformanceTarget t;
    t.name = family ? "FamilySpace" : "PersonalSpace";
    t.setup = [family] {
        auto served = std::make_shared<ServedAccount>();
        const std::optional<std::string> space = family ? std::optional<std::string>("42") : std::nullopt;
        // The top folder has a different id in each space: "-11" in the personal one, the empty
        // string in family "42".
        const std::string id = served->fake.add(family ? "" : "-11", "work", true, space);
        // Passing served as the owner beside the plain api pointer ties the registration to the
        // storage's lifetime.
        vfs::provider::SharedProvider storage(served, served->api.get());
        // A family entry carries its family after an underscore, as in "<id>_42", the form
        // split_189_id takes apart; a personal id stands alone.
        auto workdir = std::make_shared<Entry>(Entry::make(
            EntryAttr::make(family ? id + "_42" : id, "work", FileType::Directory), *served->api));
        return ConformanceSetup{storage, workdir};
    };
    // One list serves both spaces.
    t.unsupported = {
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
    return t;
}

TAVRIN_PROVIDER_CONFORMANCE(Cloud189API, target(false), target(true));

}  // namespace
}  // namespace cloudapi::testing
