// A 115 open-platform account signed in over the API of the real executable
// against the fake platform: refused tokens register nothing, given tokens
// and a QR scan add the account, a client that leaves the QR stream does
// not stop the sign-in, and a restart restores the accounts.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "api/api_service.hpp"
#include "api/scoped_env.hpp"
#include "support/fake_115open_platform.hpp"

namespace {

using api_test::RunningService;
using api_test::ScopedEnv;
using cloudapi::testing::Fake115OpenPlatform;
using cloudapi::testing::FakeRequest;
using cloudapi::testing::FakeResponse;
using nlohmann::json;

// The platform of the test: user 77 for "at-77", 78 for "at-78"; the root
// holds "docs" with "hello.txt".
void script_platform(Fake115OpenPlatform& platform) {
    platform.api().on("GET", "/open/user/info", [](const FakeRequest& request) {
        const auto auth = request.header("Authorization").value_or("");
        if (auth == "Bearer at-77") return FakeResponse::json(200, Fake115OpenPlatform::envelope(Fake115OpenPlatform::user_info(77)));
        if (auth == "Bearer at-78") return FakeResponse::json(200, Fake115OpenPlatform::envelope(Fake115OpenPlatform::user_info(78)));
        return FakeResponse::json(200, Fake115OpenPlatform::refusal(40140125, "access token invalid"));
    });
    platform.api().on("GET", "/open/ufile/files", [](const FakeRequest& request) {
        const auto cid = request.query_value("cid").value_or("");
        json data = json::array();
        if (cid == "0") data.push_back(Fake115OpenPlatform::item("10", "docs", true));
        if (cid == "10") data.push_back(Fake115OpenPlatform::item("11", "hello.txt", false, 5));
        return FakeResponse::json(200, {{"data", data}, {"count", data.size()}, {"state", true}, {"cid", std::stoull(cid)}});
    });
    platform.passport().on("POST", "/open/authDeviceCode",
                           FakeResponse::json(200, {{"state", 1}, {"code", 0}, {"message", ""}, {"error", ""}, {"errno", 0},
                                                    {"data", {{"uid", "u1"}, {"time", 1700}, {"qrcode", "qr-1"}, {"sign", "s"}}}}));
    // The first scan is confirmed on its second poll, the second after four.
    auto polls = std::make_shared<int>(0);
    platform.qrcode().on("GET", "/get/status/", [polls](const FakeRequest&) {
        const int n = ++*polls;
        const int status = n == 2 || n == 6 ? 2 : 1;
        return FakeResponse::json(200, {{"state", 1}, {"code", 0}, {"message", ""},
                                        {"data", {{"status", status}, {"version", "1"}}}});
    });
    auto exchanges = std::make_shared<int>(0);
    platform.passport().on("POST", "/open/deviceCodeToToken", [exchanges](const FakeRequest&) {
        const std::string token = ++*exchanges == 1 ? "at-77" : "at-78";
        return FakeResponse::json(200, Fake115OpenPlatform::envelope(
                                           {{"access_token", token}, {"refresh_token", "rt"}, {"expires_in", 7200}}));
    });
}

TEST(Cloud115OpenSignIn, AddedByTokensAndQrCodeAndRestored) {
    if (!api_test::python_grpc_available()) GTEST_SKIP() << "python3-grpcio is missing";
    Fake115OpenPlatform platform;
    script_platform(platform);
    ScopedEnv api_env("CLOUD115OPEN_API_URL", platform.api().base_url());
    ScopedEnv passport_env("CLOUD115OPEN_PASSPORT_URL", platform.passport().base_url());
    ScopedEnv qrcode_env("CLOUD115OPEN_QRCODE_URL", platform.qrcode().base_url());
    ScopedEnv no_service("QUILMAR_URL", "");

    RunningService service("cloud115-open-sign-in");
    service.start();
    const auto added = service.python("cloud115_open_sign_in", {{"PHASE", "add"}});
    EXPECT_EQ(added.exit_code, 0) << added.output << service.run()->output();
    EXPECT_EQ(service.stop(), 0);
    EXPECT_EQ(platform.passport().requests("POST", "/open/deviceCodeToToken").size(), 2u);

    service.start();
    const auto restored = service.python("cloud115_open_sign_in", {{"PHASE", "restarted"}});
    EXPECT_EQ(restored.exit_code, 0) << restored.output << service.run()->output();
    EXPECT_EQ(service.stop(), 0);
}

}  // namespace
