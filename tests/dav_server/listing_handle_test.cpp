// The directory handle a WebDAV listing holds while it runs: a listing that
// stops at its suspension point, as one does when its client goes away and
// the request is cancelled, takes its row out of the handle table all the
// same.
#include <gtest/gtest.h>

#include <memory>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "vfs/provider/api.hpp"
#include "vfs/provider/cloud_api_registry.hpp"
#include "vfs/fs/create.hpp"
#include "vfs/fs/delete.hpp"
#include "kit/runtime.hpp"
#include "kit/vpath.hpp"
#include "vfs/virtual_file_system.hpp"
#include "web/dav_share/webdav_fs.hpp"

namespace cloudapi::web::dav_share {

using cloudapi::kit::Result;
using cloudapi::kit::Task;
using cloudapi::kit::VPath;
using cloudapi::kit::VoidResult;
using cloudapi::kit::block_on;
using cloudapi::vfs::get_file_system;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::fs::create_dir_with_api;
using cloudapi::vfs::fs::remove_api_entry;
using cloudapi::vfs::provider::cloud_api_registry;

namespace {

// A storage whose listings end as a cancelled operation ends: with the
// cancellation's exception at the point where they wait.
class CancelledListings final : public vfs::provider::CloudProvider {
public:
    std::string debug_text() const override { return "CancelledListings"; }
    std::unique_ptr<vfs::provider::CloudProvider> clone_box() const override {
        return std::make_unique<CancelledListings>();
    }
    std::string api_name() const override { return "CancelledListings"; }
    std::string api_user() const override { return "listing-user"; }
    std::string user_name() const override { return "listing-user"; }
    std::string root_id() const override { return "0"; }
    std::uint8_t storage_kind() const override { return 1; }
    std::uint8_t hash_kind() const override { return 3; }
    Task<VoidResult> delete_entry(const Entry&, bool) override { co_return VoidResult{}; }
    Task<VoidResult> delete_by_id(std::string, bool) override { co_return VoidResult{}; }
    Task<Result<vfs::provider::EntryList>> get_subfiles(const Entry&) override {
        throw boost::system::system_error(boost::asio::error::operation_aborted);
        co_return vfs::provider::EntryList{};
    }
};

TEST(DavListingHandle, AListingStoppedMidWayLeavesNoRowInTheHandleTable) {
    const auto fs = get_file_system();
    const auto storage = std::make_shared<CancelledListings>();
    cloud_api_registry().insert(storage, "/cancelled-listings");
    ASSERT_TRUE(block_on(create_dir_with_api(*fs, "/cancelled-listings", storage)));
    WebDavFs dav(fs, "/", false);
    const std::size_t handles = fs->fh_table.size();

    EXPECT_THROW(block_on(dav.read_dir("/cancelled-listings")), boost::system::system_error);
    EXPECT_EQ(fs->fh_table.size(), handles);

    block_on(remove_api_entry(*fs, "/", "cancelled-listings"));
    fs->entries_by_path.remove_below(VPath("/cancelled-listings"));
    cloud_api_registry().remove(storage->api_name(), storage->api_user());
}

}  // namespace
}  // namespace cloudapi::web::dav_share
