// The webhook folder failing half-way through its listing (a read error of
// the disk): the manager starts with what it read instead of throwing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/failing_listing_mount.hpp"
#include "support/fuse_mounts.hpp"
#include "webhooks/webhook_manager.hpp"

namespace cloudapi::webhooks {
namespace {

namespace fs = std::filesystem;

TEST(WebhookListingFailure, TheManagerStartsWithWhatItRead) {
    if (!testing::fuse_usable()) GTEST_SKIP() << "FUSE mounts cannot be made here";
    const fs::path data_dir = fs::path(std::getenv("TAVRIN_HOME")) / "webhook-listing-failure";
    fs::remove_all(data_dir);
    const testing::FailingListingMount mount(data_dir / "webhooks", {"notes.txt", "hook.toml"});
    EXPECT_NO_THROW(WebhookManager{data_dir});
}

}  // namespace
}  // namespace cloudapi::webhooks
