// The access rules of the running executable that a hostile peer tests:
// wrong tokens flooded from one address slow down only that address, and a
// loopback caller is served without a token only under a loopback name.
#include <gtest/gtest.h>

#include "api/api_service.hpp"

namespace api_test {
namespace {

TEST(PacedAccess, AFloodOfWrongTokensIsPacedPerAddress) {
    if (!python_grpc_available()) GTEST_SKIP() << "python3-grpcio or protoc is missing";
    RunningService service("paced-tokens");
    service.start();
    const ScriptRun run = service.python("token_pacing");
    EXPECT_EQ(run.exit_code, 0) << run.output;
}

TEST(PacedAccess, LoopbackCallersNeedALoopbackHostOverBothProtocols) {
    if (!python_grpc_available()) GTEST_SKIP() << "python3-grpcio or protoc is missing";
    RunningService service("loopback-host");
    service.start();
    const ScriptRun run = service.python("loopback_host");
    EXPECT_EQ(run.exit_code, 0) << run.output;
}

}  // namespace
}  // namespace api_test
