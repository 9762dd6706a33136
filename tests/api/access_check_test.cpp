// The access check in this process: which requests pass, which are refused
// with which text, and the start-up gate.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "accounts/quilmar_client.hpp"
#include "kit/globalvars.hpp"
#include "grpc_server/access/access_check.hpp"
#include "net/http_message.hpp"
#include "grpc_server/access/token_store.hpp"
#include "kit/clock.hpp"
#include "kit/runtime.hpp"

namespace {

using namespace std::chrono_literals;
namespace net = cloudapi::net;
using cloudapi::grpc_server::access::check_api_access;
using cloudapi::grpc_server::Status;
using cloudapi::grpc_server::StatusCode;

// Cases append a method name to this prefix, and the check matches the whole path: the same method
// under "/tavrin.TavrinFileSrv.x/" is not an open path.
const std::string kApi = "/tavrin.TavrinFileSrv/";

// A nullopt authorization leaves the header out altogether, which the check answers differently
// from a header with a bad value. The value goes in unaltered, so the cases can send trailing
// spaces and control bytes.
net::Request request_for(const std::string& path, std::optional<std::string> authorization) {
    net::RequestHead head;
    head.method = "POST";
    head.target = path;
    head.version = net::HttpVersion::Http2;
    if (authorization) head.headers.add("authorization", *authorization);
    return net::Request(std::move(head), std::make_unique<net::BufferedBody>());
}

// Blocks the calling thread until the check has answered, so it suits only requests that need no
// further step from the test. A listing request during start-up would hang here, which is why the
// last test spawns its check instead.
std::optional<Status> check(const std::string& path, std::optional<std::string> authorization) {
    auto request = request_for(path, std::move(authorization));
    return cloudapi::kit::block_on(check_api_access(request));
}

// Flattens an answer into one comparable string: nullopt means the request may go on, while a
// refusal with code 16 (gRPC's UNAUTHENTICATED) becomes for example "16 Invalid auth token". Code
// 14 is UNAVAILABLE.
std::string outcome(const std::optional<Status>& status) {
    if (!status) return "pass";
    return std::to_string(static_cast<int>(status->code)) + " " + status->message;
}

// The start-up status and the account client's login state are shared by the whole process, so
// both are reset before and after each test; otherwise one test's failed start-up or sign-in would
// change the answers in the next.
class AccessCheck : public ::testing::Test {
protected:
    void SetUp() override {
        // The tests use three states: true, false is a finished start-up, false, true a failed
        // one, and false, false one that is still running.
        cloudapi::kit::set_startup_status(true, false, std::nullopt);
        cloudapi::accounts::quilmar_client().clear_login_state();
    }
    void TearDown() override {
        cloudapi::kit::set_startup_status(true, false, std::nullopt);
        cloudapi::accounts::quilmar_client().clear_login_state();
    }
    static std::string device() { return cloudapi::grpc_server::access::token_store().device_token(); }
};

TEST_F(AccessCheck, AuthorizationHeaders) {
    const std::string issued = cloudapi::grpc_server::access::token_store().issue_token().token;
    struct Case {
        std::string path;
        std::optional<std::string> authorization;
        std::string expected;
    };
    // A missing header gives "No valid auth token", a readable one that doesn't match gives
    // "Invalid auth token", and one holding 0x7f or non-ASCII bytes gives "invalid auth string"; a
    // tab still counts as readable. Scheme and token must match exactly, including case and
    // trailing spaces. An unknown method passes with a token, since the check doesn't look up
    // methods, and an open path passes even with an unreadable header.
    const std::vector<Case> cases = {
        {kApi + "GetMountPoints", std::nullopt, "16 No valid auth token"},
        {kApi + "GetMountPoints", "Bearer " + device(), "pass"},
        {kApi + "GetMountPoints", "Bearer " + issued, "pass"},
        {kApi + "NoSuchMethod", "Bearer " + device(), "pass"},
        {kApi + "GetMountPoints", "Bearer " + device() + " ", "16 Invalid auth token"},
        {kApi + "GetMountPoints", "bearer " + device(), "16 Invalid auth token"},
        {kApi + "GetMountPoints", "Basic " + device(), "16 Invalid auth token"},
        {kApi + "GetMountPoints", device(), "16 Invalid auth token"},
        {kApi + "GetMountPoints", "Bearer ", "16 Invalid auth token"},
        {kApi + "GetMountPoints", "Bearer " + device() + "\x7f", "16 invalid auth string"},
        {kApi + "GetMountPoints", "Bearer \xc3\xa9", "16 invalid auth string"},
        {kApi + "GetMountPoints", "Bearer a\tb", "16 Invalid auth token"},
        // Open paths, whole and byte for byte.
        {kApi + "GetToken", std::nullopt, "pass"},
        {kApi + "GetSystemInfo", std::nullopt, "pass"},
        {kApi + "Register", std::nullopt, "pass"},
        {kApi + "ValidatePassword", std::nullopt, "pass"},
        {kApi + "SendResetAccountEmail", std::nullopt, "pass"},
        {kApi + "GetToken", "garbage \x01", "pass"},
        {kApi + "GetToken/", std::nullopt, "16 No valid auth token"},
        {kApi + "gettoken", std::nullopt, "16 No valid auth token"},
        {"/tavrin.TavrinFileSrv.x/GetToken", std::nullopt, "16 No valid auth token"},
        // A device without a sign-in can be signed in without a token.
        {kApi + "Login", std::nullopt, "pass"},
        {kApi + "ResetAccount", std::nullopt, "pass"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(check(c.path, c.authorization)), c.expected)
            << c.path << " " << c.authorization.value_or("(none)");
    }
}

// Once the device is signed in, the methods that move it into another
// account need a token like any other.
TEST_F(AccessCheck, SignInMethodsOfASignedInDeviceNeedAToken) {
    // Storing a user name and a password is enough for the check to treat the device as signed in;
    // no account service is contacted here. TearDown clears both.
    auto& client = cloudapi::accounts::quilmar_client();
    client.set_account_user_name("someone@example.com");
    client.set_account_password("secret");
    for (const std::string method : {"Login", "ResetAccount"}) {
        EXPECT_EQ(outcome(check(kApi + method, std::nullopt)), "16 No valid auth token") << method;
        EXPECT_EQ(outcome(check(kApi + method, "Bearer wrong")), "16 Invalid auth token") << method;
        EXPECT_EQ(outcome(check(kApi + method, "Bearer " + device())), "pass") << method;
    }
    // These paths stay open whether or not the device is signed in.
    for (const std::string method : {"GetToken", "Register", "GetSystemInfo", "SendResetAccountEmail"}) {
        EXPECT_EQ(outcome(check(kApi + method, std::nullopt)), "pass") << method;
    }
}

TEST_F(AccessCheck, RevokedTokensAreRefused) {
    const std::string issued = cloudapi::grpc_server::access::token_store().issue_token().token;
    EXPECT_EQ(outcome(check(kApi + "GetMountPoints", "Bearer " + issued)), "pass");
    // The same issued token passes before this call and fails after it, so the refusal comes from
    // the revocation alone. The device token is still accepted afterwards.
    cloudapi::grpc_server::access::revoke_all_tokens();
    EXPECT_EQ(outcome(check(kApi + "GetMountPoints", "Bearer " + issued)), "16 Invalid auth token");
    EXPECT_EQ(outcome(check(kApi + "GetMountPoints", "Bearer " + device())), "pass");
}

TEST_F(AccessCheck, FailedStartUpRefusesOnlyTheListingPaths) {
    struct Case {
        std::optional<std::string> message;
        std::string refusal;
    };
    // The message is placed into the refusal as it is; without one the text keeps both surrounding
    // spaces, giving "error , please".
    const std::vector<Case> cases = {
        {"disk gone", "14 system initializing error disk gone, please try again later"},
        {std::nullopt, "14 system initializing error , please try again later"},
    };
    for (const auto& c : cases) {
        cloudapi::kit::set_startup_status(false, true, c.message);
        for (const std::string method : {"GetSubFiles", "FindFileByPath", "GetMountPoints", "BackupGetAll"}) {
            // Refused before the token is looked at.
            EXPECT_EQ(outcome(check(kApi + method, std::nullopt)), c.refusal) << method;
            EXPECT_EQ(outcome(check(kApi + method, "Bearer " + device())), c.refusal) << method;
        }
        EXPECT_EQ(outcome(check(kApi + "GetSystemInfo", std::nullopt)), "pass");
        // This method needs a token but isn't held back by the start-up gate, so a failed start-up
        // doesn't affect it.
        EXPECT_EQ(outcome(check(kApi + "GetRunningInfo", "Bearer " + device())), "pass");
        // Gated paths match whole, not by prefix: the extra X takes this one past the gate to the
        // token check, hence 16 and not 14.
        EXPECT_EQ(outcome(check(kApi + "GetSubFilesX", std::nullopt)), "16 No valid auth token");
    }
}

// A listing request that comes while start-up runs waits for its end; the
// other paths are answered at once.
TEST_F(AccessCheck, ListingPathsWaitForTheEndOfStartUp) {
    // Time moves only when the test advances it, so the polling runs in lockstep with the test
    // rather than with real delays.
    cloudapi::kit::ManualClock manual;
    cloudapi::kit::ScopedClock scoped(manual);
    struct Ending {
        bool failed;
        std::string expected;
    };
    for (const Ending& ending : {Ending{false, "pass"},
                                 Ending{true, "14 system initializing error broken, please try again later"}}) {
        cloudapi::kit::set_startup_status(false, false, "Upgrading database");
        // This would hang if the check waited here, because nothing advances the clock during the
        // call.
        EXPECT_EQ(outcome(check(kApi + "GetSystemInfo", std::nullopt)), "pass");

        std::promise<std::optional<Status>> answered;
        auto future = answered.get_future();
        // The check runs on the runtime's executor while this thread drives the clock. The
        // coroutine refers to the local promise, so the iteration must not end before the future
        // has delivered its answer.
        boost::asio::co_spawn(
            cloudapi::kit::main_runtime().executor(),
            [&answered, token = device()]() -> cloudapi::kit::Task<void> {
                // The request lives in the coroutine's own frame, so it stays valid while the
                // check is suspended.
                auto request = request_for(kApi + "GetSubFiles", "Bearer " + token);
                answered.set_value(co_await check_api_access(request));
            },
            boost::asio::detached);

        // Held through several rounds of its polling.
        for (int round = 0; round < 3; ++round) {
            while (manual.sleepers() == 0) std::this_thread::sleep_for(1ms);
            // Looked at only once a sleeper is registered, so the check has really reached its
            // wait; a zero timeout just polls the future.
            EXPECT_NE(future.wait_for(0s), std::future_status::ready);
            manual.advance(100ms);
        }
        while (manual.sleepers() == 0) std::this_thread::sleep_for(1ms);
        // The status changes while the check sleeps, so it can notice the end of start-up only
        // after the next advance wakes it.
        if (ending.failed) {
            cloudapi::kit::set_startup_status(false, true, "broken");
        } else {
            cloudapi::kit::set_startup_status(true, false, std::nullopt);
        }
        manual.advance(100ms);
        // Blocks until the coroutine has set its value, then compares the answer: a pass after
        // success, or the refusal carrying "broken" after failure.
        EXPECT_EQ(outcome(future.get()), ending.expected);
    }
}

}  // namespace
