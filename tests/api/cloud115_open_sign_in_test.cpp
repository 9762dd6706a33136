// A 115 open-platform account signed in over the API of the real executable
// against the fake platform: refused tokens register nothing, given tokens
// and a QR scan add the account, a client that leaves the QR stream stops
// the sign-in before the scan is confirmed, and a restart restores the
// account.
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
    // A request without the header counts as an empty token and is refused like an unknown one.
    // The refusal travels in the body of a reply with status 200, so the client has to read the
    // envelope to notice it.
    platform.api().on("GET", "/open/user/info", [](const FakeRequest& request) {
        const auto auth = request.header("Authorization").value_or("");
        if (auth == "Bearer at-77") return FakeResponse::json(200, Fake115OpenPlatform::envelope(Fake115OpenPlatform::user_info(77)));
        if (auth == "Bearer at-78") return FakeResponse::json(200, Fake115OpenPlatform::envelope(Fake115OpenPlatform::user_info(78)));
        return FakeResponse::json(200, Fake115OpenPlatform::refusal(40140125, "access token invalid"));
    });
    // Folder "0" lists "docs" with the id "10", and folder "10" lists "hello.txt"; another number
    // gives an empty list with count 0. The request must carry a numeric "cid", since std::stoull
    // throws on empty text.
    platform.api().on("GET", "/open/ufile/files", [](const FakeRequest& request) {
        const auto cid = request.query_value("cid").value_or("");
        json data = json::array();
        if (cid == "0") data.push_back(Fake115OpenPlatform::item("10", "docs", true));
        if (cid == "10") data.push_back(Fake115OpenPlatform::item("11", "hello.txt", false, 5));
        return FakeResponse::json(200, {{"data", data}, {"count", data.size()}, {"state", true}, {"cid", std::stoull(cid)}});
    });
    // Each sign-in is given the same uid and code, so the handlers below can tell the sign-ins
    // apart only by the order of their requests.
    platform.passport().on("POST", "/open/authDeviceCode",
                           FakeResponse::json(200, {{"state", 1}, {"code", 0}, {"message", ""}, {"error", ""}, {"errno", 0},
                                                    {"data", {{"uid", "u1"}, {"time", 1700}, {"qrcode", "qr-1"}, {"sign", "s"}}}}));
    // The first scan is confirmed on its second poll, the second after four.
    auto polls = std::make_shared<int>(0);
    platform.qrcode().on("GET", "/get/status/", [polls](const FakeRequest&) {
        // One counter runs on across both sign-ins: polls 1 and 2 answer 1 and 2, polls 3 to 5
        // answer 1, and poll 6 answers 2. An extra poll by the first sign-in would shift the
        // second one's answers.
        const int n = ++*polls;
        const int status = n == 2 || n == 6 ? 2 : 1;
        return FakeResponse::json(200, {{"state", 1}, {"code", 0}, {"message", ""},
                                        {"data", {{"status", status}, {"version", "1"}}}});
    });
    platform.api().on("POST", "/open/offline/add_task_urls", [](const FakeRequest&) {
        json results = json::array();
        results.push_back({{"state", true}, {"code", 0}, {"message", ""}, {"url", "x"}});
        return FakeResponse::json(200, Fake115OpenPlatform::envelope(results));
    });
    platform.api().on("GET", "/open/offline/get_quota_info",
                      FakeResponse::json(200, Fake115OpenPlatform::envelope({{"count", 10}, {"surplus", 7}, {"used", 3}})));
    // The same two tasks come back on each request, even after a removal: "ha" in folder "10",
    // which is "docs", and "hb" in the root. With "page_count" 1 the list ends after the first
    // page.
    platform.api().on("GET", "/open/offline/get_task_list", [](const FakeRequest&) {
        auto task = [](const std::string& hash, const std::string& folder, int status) {
            return json{{"info_hash", hash}, {"add_time", 1}, {"size", 2}, {"url", "u"}, {"file_id", "f"},
                        {"delete_file_id", ""}, {"status", status}, {"name", "n-" + hash},
                        {"percentDone", 50.0}, {"wp_path_id", folder}, {"last_update", 3}};
        };
        return FakeResponse::json(200, Fake115OpenPlatform::envelope(
                                           {{"count", 2}, {"page", 1}, {"page_count", 1},
                                            {"tasks", {task("ha", "10", 2), task("hb", "0", 1)}}}));
    });
    platform.api().on("POST", "/open/offline/del_task",
                      FakeResponse::json(200, Fake115OpenPlatform::envelope(json::array())));
    auto exchanges = std::make_shared<int>(0);
    platform.passport().on("POST", "/open/deviceCodeToToken", [exchanges](const FakeRequest&) {
        // The first exchange yields user 77's token and a later one user 78's, so an exchange for
        // the abandoned sign-in would bring in a different account instead of repeating the first.
        const std::string token = ++*exchanges == 1 ? "at-77" : "at-78";
        return FakeResponse::json(200, Fake115OpenPlatform::envelope(
                                           {{"access_token", token}, {"refresh_token", "rt"}, {"expires_in", 7200}}));
    });
}

TEST(Cloud115OpenSignIn, AddedByTokensAndQrCodeAndRestored) {
    if (!api_test::python_grpc_available()) GTEST_SKIP() << "python3-grpcio is missing";
    Fake115OpenPlatform platform;
    script_platform(platform);
    // The addresses have to be set before the service starts. These objects and the platform are
    // declared ahead of the service, so they are destroyed after it, and they still hold for the
    // second start.
    ScopedEnv api_env("CLOUD115OPEN_API_URL", platform.api().base_url());
    ScopedEnv passport_env("CLOUD115OPEN_PASSPORT_URL", platform.passport().base_url());
    ScopedEnv qrcode_env("CLOUD115OPEN_QRCODE_URL", platform.qrcode().base_url());
    ScopedEnv no_service("QUILMAR_URL", "");

    RunningService service("cloud115-open-sign-in");
    service.start();
    const auto added = service.python("cloud115_open_sign_in", {{"PHASE", "add"}});
    EXPECT_EQ(added.exit_code, 0) << added.output << service.run()->output();
    // Stopping comes before the counts below: once the process has ended, no late poll or exchange
    // can change them.
    EXPECT_EQ(service.stop(), 0);
    // The left sign-in stopped polling within a second: its scan, confirmed
    // on the sixth poll, was never confirmed and never exchanged.
    EXPECT_EQ(platform.passport().requests("POST", "/open/deviceCodeToToken").size(), 1u);
    // The first sign-in needs polls 1 and 2, so fewer than six in all leaves the second at most
    // polls 3 to 5, each answered as not yet confirmed.
    EXPECT_LT(platform.qrcode().requests("GET", "/get/status/").size(), 6u);
    const auto adds = platform.api().requests("POST", "/open/offline/add_task_urls");
    // This must be an ASSERT, because the next lines read the first element.
    ASSERT_EQ(adds.size(), 1u);
    // Both links travel in one request, separated by a line break within a single form field, and
    // go to folder "10", the "docs" of the listing.
    EXPECT_EQ(adds[0].form_value("urls"), "magnet:?xt=urn:btih:" + std::string(40, 'a') + "\nhttp://x/file");
    EXPECT_EQ(adds[0].form_value("wp_path_id"), "10");
    const auto removes = platform.api().requests("POST", "/open/offline/del_task");
    ASSERT_EQ(removes.size(), 1u);
    // The raw body is compared, so this fixes the encoding too: the two hashes are joined by a
    // comma, sent as %2C, and both tasks are removed in one request.
    EXPECT_EQ(removes[0].body, "info_hash=ha%2Chb&del_source_file=1");

    // The same object starts again on the same data folder, so the account can come only from what
    // the first run saved.
    service.start();
    const auto restored = service.python("cloud115_open_sign_in", {{"PHASE", "restarted"}});
    EXPECT_EQ(restored.exit_code, 0) << restored.output << service.run()->output();
    EXPECT_EQ(service.stop(), 0);
}

}  // namespace
