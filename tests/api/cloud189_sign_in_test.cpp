// A 189 Cloud account signed in by QR code over the API of the real
// executable against the fake service: the stream's items for a success, a
// declined scan and a login page without a parameter, a client that leaves
// the stream and so stops the sign-in, and the account restored after a
// restart.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/api_service.hpp"
#include "api/scoped_env.hpp"
#include "support/fake_189.hpp"

namespace {

using api_test::RunningService;
using api_test::ScopedEnv;
using cloudapi::testing::Fake189;

TEST(Cloud189SignIn, QrStreamsAndRestore) {
    if (!api_test::python_grpc_available()) GTEST_SKIP() << "python3-grpcio is missing";
    Fake189 fake;
    fake.add("-11", "docs", true);
    fake.add("", "shared.txt", false, "42", "family");
    const std::string base = fake.server().base_url();
    ScopedEnv web("CLOUD189_WEB_URL", base);
    ScopedEnv login("CLOUD189_LOGIN_URL", base);
    ScopedEnv mobile("CLOUD189_MOBILE_URL", base);
    ScopedEnv api("CLOUD189_API_URL", base);
    ScopedEnv upload("CLOUD189_UPLOAD_URL", base);
    ScopedEnv no_service("QUILMAR_URL", "");
    const std::map<std::string, std::string> image{
        {"IMAGE", base + "/api/logbox/oauth2/image.do?uuid=UUID-1&REQID=REQ-1"}};
    auto with_phase = [&](const std::string& phase) {
        auto env = image;
        env["PHASE"] = phase;
        return env;
    };

    RunningService service("cloud189-sign-in");
    service.start();
    auto run = service.python("cloud189_sign_in", with_phase("signin"));
    EXPECT_EQ(run.exit_code, 0) << run.output << service.run()->output();

    fake.script_scan({{-106, std::nullopt}, {-11001, std::nullopt}});
    run = service.python("cloud189_sign_in", with_phase("decline"));
    EXPECT_EQ(run.exit_code, 0) << run.output;

    fake.set_login_page("<html>var paramId = \"P\"; var reqId = \"R\"; var returnUrl = 'u';</html>");
    run = service.python("cloud189_sign_in", with_phase("missing"));
    EXPECT_EQ(run.exit_code, 0) << run.output;

    // The scan would be confirmed on the sixth poll, a second apart, long
    // after the client has gone: the sign-in stops first and never asks for
    // the session.
    fake.set_login_page(Fake189::full_login_page());
    std::vector<std::pair<int, std::optional<std::string>>> scan(5, {-106, std::nullopt});
    scan.emplace_back(0, fake.server().url("/redirect-ok"));
    fake.script_scan(scan);
    const auto sessions_before = fake.server().requests("GET", "/getSessionForPC.action").size();
    run = service.python("cloud189_sign_in", with_phase("leave"));
    EXPECT_EQ(run.exit_code, 0) << run.output;
    std::this_thread::sleep_for(std::chrono::seconds(7));
    EXPECT_EQ(fake.server().requests("GET", "/getSessionForPC.action").size(), sessions_before)
        << "the sign-in went on after its client had gone";
    EXPECT_EQ(service.stop(), 0);

    service.start();
    run = service.python("cloud189_sign_in", with_phase("restarted"));
    EXPECT_EQ(run.exit_code, 0) << run.output << service.run()->output();
    EXPECT_EQ(service.stop(), 0);
    EXPECT_EQ(fake.bad_requests(), 0);
}

}  // namespace
