// The API's webhook listing over a webhook folder whose listing fails
// half-way (a FUSE folder of this test that answers EIO after its first
// entries).
#include <gtest/gtest.h>

#include "api/api_service.hpp"
#include "support/failing_listing_mount.hpp"
#include "support/fuse_mounts.hpp"

namespace api_test {
namespace {

TEST(WebhookListingFailureApi, TheConfigsAreListedAsFarAsTheyRead) {
    if (!python_grpc_available()) GTEST_SKIP() << "python3-grpcio or protoc is missing";
    if (!cloudapi::testing::fuse_usable()) GTEST_SKIP() << "FUSE mounts cannot be made here";
    RunningService service("webhook-listing-failure");
    const cloudapi::testing::FailingListingMount mount(service.home() / "webhooks", {"notes.txt", "hook.toml"});
    service.start();
    const ScriptRun run = service.python("webhook_listing_failure");
    EXPECT_EQ(run.exit_code, 0) << run.output << "\nservice:\n" << service.run()->output();
}

}  // namespace
}  // namespace api_test
