// Aliyun Drive accounts added over the API of the real executable, with the
// fake platform and relay on a loopback port: the three sign-ins and their
// refusals, the account's root with its extra drives, and a restart that
// restores the account, whose first request renews its token.
#include <gtest/gtest.h>

#include <algorithm>

#include "api/api_service.hpp"
#include "api/scoped_env.hpp"
#include "support/fake_aliyundrive.hpp"

namespace {

using api_test::RunningService;
using api_test::ScopedEnv;
using cloudapi::testing::FakeAliyunDrive;

TEST(AliyunDriveSignIns, SignedInListedAndRestoredAfterARestart) {
    if (!api_test::python_grpc_available()) GTEST_SKIP() << "python3-grpcio is missing";
    FakeAliyunDrive fake;
    fake.accept_access_token("given");
    fake.qr_statuses = {{{"status", "WaitLogin"}},
                        {{"status", "ScanSuccess"}},
                        {{"status", "LoginSuccess"}, {"authCode", "code-1"}}};
    const auto docs = fake.add_folder("d1", "root", "Docs");
    fake.add_file("d1", docs, "inner.txt", "inside");
    fake.add_file("d1", "root", "hello.txt", "hello");
    fake.add_file("r1", "root", "film.mkv", "frames");
    ScopedEnv api_env("ALIYUNDRIVE_OPEN_API_URL", fake.server().base_url());
    ScopedEnv relay_env("TOKEN_RELAY_URL", fake.server().base_url());
    ScopedEnv service_env("QUILMAR_URL", "");

    RunningService service("aliyundrive-sign-ins");
    service.start();
    const auto signed_in = service.python("aliyundrive_sign_ins", {{"PHASE", "signin"}});
    EXPECT_EQ(signed_in.exit_code, 0) << signed_in.output << service.run()->output();
    EXPECT_EQ(service.stop(), 0);

    const auto tokens_before = fake.issued_access_tokens().size();
    fake.server().clear_requests();
    service.start();
    const auto restored = service.python("aliyundrive_sign_ins", {{"PHASE", "restarted"}});
    EXPECT_EQ(restored.exit_code, 0) << restored.output << service.run()->output();
    EXPECT_EQ(service.stop(), 0);
    // A restored account has no access token: its first request renewed it
    // with the saved refresh token.
    EXPECT_EQ(fake.issued_access_tokens().size(), tokens_before + 1);
    const auto requests = fake.server().requests();
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [&](const auto& r) {
        return r.path == "/access_token/refresh_token/" + fake.current_refresh_token();
    }));
}

}  // namespace
