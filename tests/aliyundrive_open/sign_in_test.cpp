// The QR-code sign-in routine (its events, the statuses it ends on, the
// time limit) and the sign-ins from tokens and relay codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "aliyun_test_support.hpp"
#include "storages/aliyundrive_open/sign_in.hpp"

namespace cloudapi::testing {

using cloudapi::accounts::QrLoginEvent;
using cloudapi::kit::ChannelReceiver;
using cloudapi::kit::ChannelSender;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::Result;
using cloudapi::kit::Task;
using cloudapi::kit::fail;
using cloudapi::kit::make_channel;

namespace {

using Kind = QrLoginEvent::Kind;
using nlohmann::json;

struct Outcome {
    // Starts as a failure, so a routine that did not get as far as the login cannot pass for a
    // successful sign-in.
    Result<vfs::provider::SharedProvider> storage = fail(ErrorKind::GeneralFailure, "not run");
    std::vector<std::pair<Kind, std::string>> events;
};

class AliyunSignIn : public AliyunTest {
protected:
    Outcome qr_login(bool use_open_api, storages::aliyundrive_open::AliyunQrPolling polling = {}) {
        // The values are passed as parameters and not captured: a coroutine keeps its parameters
        // in its own frame, while captures stay in the closure object, which may be gone when the
        // coroutine resumes.
        auto routine = [](ChannelSender<QrLoginEvent> sender, ChannelReceiver<QrLoginEvent> receiver,
                          bool use_open_api, storages::aliyundrive_open::AliyunDriveEndpoints endpoints,
                          storages::aliyundrive_open::AliyunQrPolling polling) -> Task<Outcome> {
            Outcome outcome;
            // The sender is moved into the login so that none is held here. The loop below ends
            // when the channel is closed, and a sender kept in this coroutine would leave it
            // waiting.
            outcome.storage = co_await storages::aliyundrive_open::aliyundrive_qrcode_login(std::move(sender), use_open_api,
                                                                     std::move(endpoints), polling);
            while (auto event = co_await receiver.receive()) outcome.events.emplace_back(event->kind, event->text);
            co_return outcome;
        };
        // The events are read after the login has ended, so the channel needs room for all of them
        // at once.
        auto [sender, receiver] = make_channel<QrLoginEvent>(1000);
        return run(routine(std::move(sender), std::move(receiver), use_open_api, fake_.endpoints(), polling));
    }
};

TEST_F(AliyunSignIn, WithoutTheOpenApi) {
    auto outcome = qr_login(false);
    ASSERT_EQ(outcome.events.size(), 1u);
    EXPECT_EQ(outcome.events[0], std::make_pair(Kind::Error, std::string("not implemented")));
    EXPECT_FALSE(outcome.storage);
    // The refusal comes before any request, so no QR code is created at the platform.
    EXPECT_TRUE(fake_.server().requests().empty());
}

TEST_F(AliyunSignIn, ScannedAndConfirmed) {
    // One status is used per poll. WaitLogin produces no event, and each ScanSuccess produces one
    // even when it was already reported, so five polls give two Status events. LoginSuccess adds
    // none; its code goes to the relay.
    fake_.qr_statuses = {{{"status", "WaitLogin"}},
                         {{"status", "ScanSuccess"}},
                         {{"status", "WaitLogin"}},
                         {{"status", "ScanSuccess"}},
                         {{"status", "LoginSuccess"}, {"authCode", "code-1"}}};
    auto outcome = qr_login(true);
    ASSERT_TRUE(outcome.storage) << outcome.storage.error().display();
    EXPECT_EQ((*outcome.storage)->api_user(), "u-100");
    EXPECT_EQ((*outcome.storage)->api_name(), "阿里云盘Open");
    const std::vector<std::pair<Kind, std::string>> expected = {
        {Kind::QrImageUrl, fake_.server().url("/oauth/qrcode/sid%2F1")},
        {Kind::Status, "confirm on mobile app"},
        {Kind::Status, "confirm on mobile app"},
    };
    EXPECT_EQ(outcome.events, expected);
    // The sid goes as one encoded segment; the code is exchanged at the relay.
    EXPECT_EQ(fake_.server().requests("GET", "/oauth/qrcode/sid%2F1/status").size(), 5u);
    EXPECT_EQ(fake_.server().requests("GET", "/access_token/authorization_code/code-1").size(), 1u);
    // The cast is unchecked and relies on the QR-code login returning this storage type.
    auto storage = std::static_pointer_cast<storages::aliyundrive_open::AliyunDriveOpenAPI>(*outcome.storage);
    EXPECT_TRUE(storage->downloader_config().force_ipv4);
    EXPECT_EQ(storage->get_login_info().default_drive_id, "d1");
}

TEST_F(AliyunSignIn, EndingStatuses) {
    struct Case {
        json status;
        // The events after the first one, which is the QR image address in each case.
        std::vector<std::pair<Kind, std::string>> final_events;
        std::string error;
    };
    // Status names are compared with their case, so "loginsuccess" is an unknown status and ends
    // the sign-in without a closing event. A LoginSuccess with a null code asks for a retry, a
    // reply without "status" is a JSON error that quotes the reply, and a code refused by the
    // relay ends with the relay's error.
    const std::vector<Case> cases = {
        {{{"status", "LoginSuccess"}, {"authCode", nullptr}},
         {{Kind::Error, "oops! please retry"}},
         "PermissionDenied qrcode scan failed"},
        {{{"status", "QRCodeExpired"}}, {{Kind::Error, "QRCode expired"}}, "PermissionDenied qrcode scan failed"},
        {{{"status", "loginsuccess"}}, {}, "PermissionDenied qrcode scan failed"},
        {{{"state", "WaitLogin"}}, {}, R"(invalid json string {"state":"WaitLogin"})"},
        {{{"status", "LoginSuccess"}, {"authCode", "unknown-code"}},
         {},
         "PermissionDenied refresh token error, status: 400 Bad Request, text: {\"error\":\"invalid grant\"}"},
    };
    for (const auto& c : cases) {
        fake_.qr_statuses = {c.status};
        auto outcome = qr_login(true);
        ASSERT_FALSE(outcome.storage) << c.status.dump();
        EXPECT_EQ(outcome.storage.error().display(), c.error) << c.status.dump();
        // Stops the test before events[0] and begin() + 1 are used on an empty list.
        ASSERT_FALSE(outcome.events.empty());
        EXPECT_EQ(outcome.events[0].first, Kind::QrImageUrl);
        const std::vector<std::pair<Kind, std::string>> rest(outcome.events.begin() + 1, outcome.events.end());
        EXPECT_EQ(rest, c.final_events) << c.status.dump();
    }
}

TEST_F(AliyunSignIn, CodesExpireAfterTheTimeLimit) {
    // A single entry is enough for several polls, because the fake goes on repeating the last
    // status.
    fake_.qr_statuses = {{{"status", "WaitLogin"}}};
    // The interval between polls comes first, then the limit for the whole wait.
    auto outcome = qr_login(true, {std::chrono::seconds(1), std::chrono::seconds(5)});
    ASSERT_FALSE(outcome.storage);
    EXPECT_EQ(outcome.events.back(), std::make_pair(Kind::Error, std::string("QRCode expired")));
    // One poll a second: no more than the limit allows.
    const auto polls = fake_.server().requests("GET", "/oauth/qrcode/sid%2F1/status").size();
    // Steps of one second within five seconds give five polls, or six when one falls on the limit
    // itself.
    EXPECT_GE(polls, 5u);
    EXPECT_LE(polls, 6u);
}

TEST_F(AliyunSignIn, MissingHostsAndClosedStreams) {
    // The receiver stays alive until the end of the test, so the first failure below cannot come
    // from a closed channel.
    auto [sender, receiver] = make_channel<QrLoginEvent>(10);
    (void)receiver;
    storages::aliyundrive_open::AliyunDriveEndpoints no_relay_hosts{fake_.server().base_url(), ""};
    auto no_relay = run(storages::aliyundrive_open::aliyundrive_qrcode_login(sender, true, no_relay_hosts));
    ASSERT_FALSE(no_relay);
    EXPECT_EQ(no_relay.error().display(), "GeneralFailure TOKEN_RELAY_URL is not set");

    // A client gone before the QR code is shown ends the sign-in.
    auto [lonely, dropped] = make_channel<QrLoginEvent>(10);
    { auto gone = std::move(dropped); }
    // The receiver was moved into a local of the block above and destroyed with it, so sending the
    // QR image address fails and the login stops there.
    auto closed = run(storages::aliyundrive_open::aliyundrive_qrcode_login(lonely, true, fake_.endpoints()));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().display(), "GeneralFailure send to channel error");
}

TEST_F(AliyunSignIn, TokensAndCodes) {
    // This token was not issued by the fake relay, so it has to be registered before the platform
    // accepts it.
    fake_.accept_access_token("given");
    auto from_tokens = run(storages::aliyundrive_open::aliyundrive_sign_in_with_tokens("given", "rt-0", 7200, fake_.endpoints()));
    ASSERT_TRUE(from_tokens) << from_tokens.error().display();
    // The name was not passed in, so the sign-in has also loaded the user's details.
    EXPECT_EQ((*from_tokens)->user_name(), "Nick");

    auto from_code = run(storages::aliyundrive_open::aliyundrive_sign_in_with_code("code-1", fake_.endpoints()));
    ASSERT_TRUE(from_code) << from_code.error().display();
    // at-1 is the first token the relay issues, which also shows that the sign-in from tokens
    // above needed no renewal.
    EXPECT_EQ((*from_code)->current_access_token(), "at-1");

    // A refused code: five relay attempts 0.5 s apart, then the failure.
    fake_.server().clear_requests();
    auto refused = run(storages::aliyundrive_open::aliyundrive_sign_in_with_code("wrong", fake_.endpoints()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(fake_.server().requests("GET", "/access_token/authorization_code/wrong").size(), 5u);
}

}  // namespace
}  // namespace cloudapi::testing
