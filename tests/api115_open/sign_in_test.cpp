// The device-code sign-in: PKCE values checked against the openssl tool, the
// events of a scan, where the refresh token goes, and the ends a sign-in can
// come to; and the sign-in from given tokens.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "storages/api115_open/sign_in.hpp"
#include "api115_open/open115_fixture.hpp"
#include "kit/channel.hpp"

namespace cloudapi::testing {

using cloudapi::accounts::QrLoginEvent;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::Result;
using cloudapi::kit::Task;
using cloudapi::kit::fail;
using cloudapi::kit::main_runtime;
using cloudapi::kit::make_channel;
using cloudapi::kit::spawn_task;

namespace {

using nlohmann::json;

// Runs the command through the shell and returns its standard output without trailing line ends.
// If the pipe can't be opened the result is empty, and the exit status is dropped, so a command
// that prints nothing shows up as a mismatch in the caller's comparison.
std::string run_command(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

TEST(Cloud115OpenPkce, VerifiersAndChallenges) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
    std::set<std::size_t> lengths;
    // A verifier may have 43 to 128 characters, which is 86 possible lengths. 2000 draws give
    // about 23 per length when spread evenly, so more than 60 distinct lengths is an easy bar,
    // while a fixed length would leave one entry in the set.
    for (int i = 0; i < 2000; ++i) {
        const auto verifier = storages::api115_open::generate_code_verifier();
        ASSERT_GE(verifier.size(), 43u);
        ASSERT_LE(verifier.size(), 128u);
        // The allowed characters include no quote, which is also what lets the verifier stand
        // between single quotes in the shell command further down.
        ASSERT_EQ(verifier.find_first_not_of(alphabet), std::string::npos) << verifier;
        lengths.insert(verifier.size());
    }
    EXPECT_GT(lengths.size(), 60u);  // lengths spread over the range
    for (int i = 0; i < 3; ++i) {
        const auto verifier = storages::api115_open::generate_code_verifier();
        const auto challenge = storages::api115_open::make_code_challenge(verifier);
        // A SHA-256 digest has 32 bytes, ten groups of three plus two left over. Base64 makes that
        // 11 groups of four characters, 44 in all, with exactly one "=" at the end; the padding is
        // kept here.
        EXPECT_EQ(challenge.size(), 44u);
        EXPECT_TRUE(challenge.ends_with("=") && !challenge.ends_with("=="));
        // printf '%s' adds no newline, which would change the hash, and -A keeps the base64 text
        // on one line.
        EXPECT_EQ(challenge, run_command("printf '%s' '" + verifier + "' | openssl dgst -sha256 -binary | openssl base64 -A"));
    }
}

// What one sign-in gave: its events in order of arrival and its final result. The result starts as
// a failure, so a routine that can't be joined is not taken for a success.
struct SignInRun {
    std::vector<QrLoginEvent> events;
    Result<vfs::provider::SharedProvider> result = fail(ErrorKind::GeneralFailure, "not run");
};

// Runs the sign-in as a task of its own and collects events until the channel closes, then joins
// it. The sender is moved into the routine, so this side holds no sender that would keep the
// receive loop waiting after the routine has ended.
Task<SignInRun> sign_in(storages::api115_open::QrSignInLimits limits) {
    auto [sender, receiver] = make_channel<QrLoginEvent>(10);
    auto routine = spawn_task(main_runtime(), storages::api115_open::login_115open_qrcode(std::move(sender), limits));
    SignInRun run;
    while (auto event = co_await receiver.receive()) run.events.push_back(std::move(*event));
    auto outcome = co_await routine.join();
    // Two layers: the outer outcome says whether the task ran to its end, the inner one is the
    // sign-in's own result.
    if (outcome) run.result = std::move(*outcome);
    co_return run;
}

// Starts each test with routes for a sign-in that succeeds as user 77. A test then registers a
// route again to change that one step, so the defaults have to be in place first.
class Open115SignIn : public Open115Test {
protected:
    void SetUp() override {
        Open115Test::SetUp();
        default_routes();
    }

    // The uid, time and sign given here come back as the query of the status polls, and the qrcode
    // text is the first event. Calling this again undoes what a script did to these routes, but it
    // sets no status route.
    void default_routes() {
        platform.passport().on("POST", "/open/authDeviceCode",
                               FakeResponse::json(200, {{"state", 1}, {"code", 0}, {"message", ""}, {"error", ""},
                                                        {"errno", 0},
                                                        {"data", {{"uid", "u1"}, {"time", 1700}, {"qrcode", "qr-1"}, {"sign", "s1"}}}}));
        platform.passport().on("POST", "/open/deviceCodeToToken",
                               FakeResponse::json(200, Fake115OpenPlatform::envelope({{"access_token", "at"},
                                                                                      {"refresh_token", "rt"},
                                                                                      {"expires_in", 7200}})));
        platform.serve_user_info(77);
    }

    // Status replies in order; the last repeats.
    void statuses(std::vector<json> replies) {
        // The handler outlives this call, so its counter is held by a shared pointer. Each call of
        // statuses makes a new counter and starts again at the first reply.
        auto index = std::make_shared<std::size_t>(0);
        platform.qrcode().on("GET", "/get/status/", [replies = std::move(replies), index](const FakeRequest&) {
            // With two replies, requests one, two and three use indexes 0, 1 and 1. The list must
            // not be empty, since size() - 1 would wrap around.
            return FakeResponse::json(200, replies[std::min((*index)++, replies.size() - 1)]);
        });
    }

    // Without a code the data stays null, which is a poll with no news. Without a msg the sign-in
    // has to supply its own event text.
    static json status(std::optional<int> code, std::optional<std::string> msg = std::nullopt) {
        json reply = {{"state", 1}, {"code", 0}, {"message", ""}, {"data", nullptr}};
        if (code) {
            reply["data"] = {{"status", *code}, {"version", "1"}};
            if (msg) reply["data"]["msg"] = *msg;
        }
        return reply;
    }

    static std::vector<std::string> texts(const SignInRun& run) {
        std::vector<std::string> out;
        for (const auto& event : run.events) out.push_back(event.text);
        return out;
    }
};

TEST_F(Open115SignIn, ScanAndConfirmWithoutSync) {
    // The null reply yields no event. The other four yield one each, so with the QR text there are
    // five events; the msg "scanned" takes the place of the default text.
    statuses({status(std::nullopt), status(1), status(1), status(1, "scanned"), status(2)});
    auto driven = drive(sign_in({}));
    ASSERT_TRUE(driven.outcome);
    const auto& run = *driven.outcome;
    ASSERT_TRUE(run.result) << run.result.error().display();
    EXPECT_EQ(texts(run), (std::vector<std::string>{"qr-1", "Confirm on mobile", "Confirm on mobile", "scanned",
                                                    "Confirmed"}));
    EXPECT_EQ(run.events.front().kind, QrLoginEvent::Kind::QrText);
    // Five polls have four gaps between them, so 4000 ms fits one second per gap with no wait
    // after the confirmation.
    EXPECT_EQ(driven.advanced, std::chrono::milliseconds(4000));
    auto account = std::dynamic_pointer_cast<storages::api115_open::Cloud115OpenAPI>(*run.result);
    ASSERT_TRUE(account);
    EXPECT_EQ(account->user_id(), "77");
    EXPECT_EQ(account->login_info().refresh_token, "rt");
    EXPECT_FALSE(account->server_refresh_token());

    const auto device = platform.passport().requests("POST", "/open/authDeviceCode");
    ASSERT_EQ(device.size(), 1u);
    // The fields are compared by position. The challenge in form[1] differs from run to run, so it
    // is checked below against the verifier of the exchange.
    const auto form = device[0].form();
    ASSERT_EQ(form.size(), 3u);
    EXPECT_EQ(form[0], (std::pair<std::string, std::string>{"client_id", "684027279"}));
    EXPECT_EQ(form[2], (std::pair<std::string, std::string>{"code_challenge_method", "sha256"}));
    const auto polls = platform.qrcode().requests("GET", "/get/status/");
    // The number 1700 of the device-code reply is sent back as text.
    EXPECT_EQ(polls[0].query, (FakeFields{{"uid", "u1"}, {"time", "1700"}, {"sign", "s1"}}));
    const auto exchange = platform.passport().requests("POST", "/open/deviceCodeToToken");
    ASSERT_EQ(exchange.size(), 1u);
    // Hashing the verifier sent with the exchange must give the challenge sent at the start; this
    // ties the two requests to one sign-in. A missing verifier would be hashed as empty text and
    // not match.
    EXPECT_EQ(storages::api115_open::make_code_challenge(exchange[0].form_value("code_verifier").value_or("")),
              form[1].second);
    EXPECT_TRUE(service.server().requests("POST", "/refresh_access_token/115open/77").empty());
}

// With sync on, the account is left with an empty refresh token and a flag that the server holds
// it, and the full token set goes to the service in one push.
TEST_F(Open115SignIn, WithSyncTheRelayKeepsTheRefreshToken) {
    set_sync(true);
    statuses({status(2)});
    auto driven = drive(sign_in({}));
    ASSERT_TRUE(driven.outcome && driven.outcome->result);
    auto account = std::dynamic_pointer_cast<storages::api115_open::Cloud115OpenAPI>(*driven.outcome->result);
    EXPECT_EQ(account->login_info().refresh_token, "");
    EXPECT_TRUE(account->server_refresh_token());
    const auto pushes = service.server().requests("POST", "/refresh_access_token/115open/77");
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].body, "access_token=at&refresh_token=rt&expires_in=7200");
}

TEST_F(Open115SignIn, Ends) {
    // The script runs after the defaults and replaces what the case needs. The failure is compared
    // as a prefix, the events as the complete list.
    struct Case {
        std::string name;
        std::function<void()> script;
        std::string failure;
        std::vector<std::string> events;
        storages::api115_open::QrSignInLimits limits = {};
    };
    const std::vector<Case> cases = {
        {"unknown status", [&] { statuses({status(1), status(-1)}); }, "GeneralFailure Unknown status",
         {"qr-1", "Confirm on mobile", "Unknown status: -1"}},
        {"status 0", [&] { statuses({status(0)}); }, "GeneralFailure Unknown status", {"qr-1", "Unknown status: 0"}},
        {"failed push adds no account",
         [&] {
             // The push comes after the confirmation, so "Confirmed" is already among the events
             // when the whole sign-in fails.
             set_sync(true);
             statuses({status(2)});
             service.server().on("POST", "/refresh_access_token/115open/{id}", FakeResponse::text(500, "down"));
         },
         "http error HttpError: status: 500", {"qr-1", "Confirmed"}},
        {"device code without data",
         [&] {
             // Without data there is no QR text to show, so the event list is empty.
             platform.passport().on("POST", "/open/authDeviceCode",
                                    FakeResponse::json(200, {{"state", 1}, {"code", 0}, {"message", ""}, {"error", ""},
                                                             {"errno", 0}, {"data", nullptr}}));
         },
         "GeneralFailure No data in response", {}},
        {"refused exchange",
         [&] {
             statuses({status(2)});
             platform.passport().on("POST", "/open/deviceCodeToToken",
                                    FakeResponse::json(200, Fake115OpenPlatform::refusal(40140116, "expired")));
         },
         "api error Cloud 115open() api error: code: 40140116, message: expired", {"qr-1", "Confirmed"}},
        {"silent polls until the deadline",
         [&] {
             // Each reply has status 1 but comes after 400 ms, against limits of 100 ms and 3000
             // ms. No "Confirm on mobile" is expected: a late reply is passed over and polling
             // goes on to the deadline, whereas the dropped connection of the next case ends the
             // sign-in.
             platform.qrcode().on("GET", "/get/status/",
                                  FakeResponse::json(200, status(1)).with_delay(std::chrono::milliseconds(400)));
         },
         "GeneralFailure qrcode login timed out", {"qr-1"},
         storages::api115_open::QrSignInLimits{std::chrono::milliseconds(100), std::chrono::milliseconds(3000)}},
        {"poll that fails in transport",
         [&] { platform.qrcode().on("GET", "/get/status/", FakeResponse::dropped()); }, "http client error", {"qr-1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one platform and service, so sync and routes are reset before the
        // script, which has to come last to override them.
        set_sync(false);
        default_routes();
        c.script();
        auto driven = drive(sign_in(c.limits));
        ASSERT_TRUE(driven.outcome);
        const auto& run = *driven.outcome;
        ASSERT_FALSE(run.result);
        EXPECT_TRUE(run.result.error().display().starts_with(c.failure)) << run.result.error().display();
        EXPECT_EQ(texts(run), c.events);
    }
}

TEST_F(Open115SignIn, FromGivenTokens) {
    for (bool sync : {false, true}) {
        SCOPED_TRACE(sync);
        set_sync(sync);
        // Both rounds count pushes on the same path, so the requests of the round before must go
        // first.
        service.server().clear_requests();
        auto before = storages::current_unix_seconds();
        auto driven = drive(storages::api115_open::sign_in_115open_with_tokens("at", "rt", -5));
        ASSERT_TRUE(driven.outcome && *driven.outcome);
        const auto& account = **driven.outcome;
        EXPECT_EQ(account->user_id(), "77");
        // The given lifetime of -5 counts as zero: the expiry is the current second, not five
        // seconds earlier.
        EXPECT_EQ(account->login_info().expires, before);
        EXPECT_EQ(account->login_info().refresh_token, sync ? "" : "rt");
        EXPECT_EQ(service.server().requests("POST", "/refresh_access_token/115open/77").size(), sync ? 1u : 0u);
    }
    // The given access token is tried on the user info request, so a refusal there fails the
    // sign-in. The parentheses in the error text are empty, where an account with a known id shows
    // it, as in "115open(42)".
    platform.api().on("GET", "/open/user/info", FakeResponse::json(200, {{"code", 40140125}, {"message", "bad token"}}));
    auto refused = drive(storages::api115_open::sign_in_115open_with_tokens("bad", "rt", 100));
    ASSERT_TRUE(refused.outcome);
    ASSERT_FALSE(*refused.outcome);
    EXPECT_EQ(refused.outcome->error().display(), "api error Cloud 115open() api error: code: 40140125, message: bad token");
}

}  // namespace
}  // namespace cloudapi::testing
