// The QR-code sign-in against the fake's login page, QR code and scan
// states; waits run on a manual clock where the test needs many of them.
#include <gtest/gtest.h>

#include <thread>

#include "storages/api189/qr_login.hpp"
#include "support/fake_189.hpp"
#include "kit/clock.hpp"
#include "kit/runtime.hpp"
#include "kit/task_handle.hpp"

namespace cloudapi::testing {

using cloudapi::accounts::QrLoginEvent;
using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::ManualClock;
using cloudapi::kit::Result;
using cloudapi::kit::ScopedClock;
using cloudapi::kit::block_on;
using cloudapi::kit::fail;
using cloudapi::kit::main_runtime;
using cloudapi::kit::make_channel;
using cloudapi::kit::spawn_task;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::EntryAttr;
using cloudapi::vfs::entry::FileType;

namespace {

using Kind = QrLoginEvent::Kind;
using SignIn = Result<std::shared_ptr<storages::api189::Cloud189API>>;

struct Outcome {
    // Starts as a failure, and stays one if the task itself cannot be joined, so a broken run
    // never looks like a sign-in.
    SignIn result = fail(ErrorKind::GeneralFailure, "not run");
    std::vector<std::pair<Kind, std::string>> events;
};

class Cloud189QrLogin : public ::testing::Test {
protected:
    // Runs the sign-in; with a manual clock, moves it to the end of each
    // wait of the sign-in.
    Outcome sign_in(ManualClock* manual = nullptr, storages::api189::Cloud189SignInLimits limits = {}) {
        // Nothing reads the events until the task has finished, so the capacity leaves room for
        // all that one sign-in sends. The sender moves into the sign-in and goes away with it,
        // which is what ends the draining loop below.
        auto [sender, receiver] = make_channel<QrLoginEvent>(1000);
        auto handle = spawn_task(main_runtime(), storages::api189::qrcode_login_189(fake_.hosts(), std::move(sender), limits));
        while (!handle.is_finished()) {
            // The clock moves only when something is waiting on it. Otherwise the loop sleeps a
            // real millisecond, giving the sign-in time for its network traffic before the next
            // try.
            const bool moved = manual && manual->advance_to_next_deadline();
            if (!moved) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        Outcome out;
        auto joined = block_on(handle.join());
        // Two results are nested here: the outer one says whether the task could be joined, the
        // inner one is the sign-in's own.
        if (joined) out.result = std::move(*joined);
        while (auto event = block_on(receiver.receive())) out.events.emplace_back(event->kind, event->text);
        return out;
    }

    // REQ-1 comes from the login page, so the expected address also proves that the page was read
    // before the code was shown.
    std::string image_url() { return fake_.server().url("/api/logbox/oauth2/image.do?uuid=UUID-1&REQID=REQ-1"); }

    Fake189 fake_;
};

TEST_F(Cloud189QrLogin, ASignInGivesAWorkingAccount) {
    const auto outcome = sign_in();
    ASSERT_TRUE(outcome.result) << outcome.result.error().display();
    // With no scripted scan states the first poll already succeeds, so no Status event stands
    // between the image address and Done.
    EXPECT_EQ(outcome.events, (std::vector<std::pair<Kind, std::string>>{{Kind::QrImageUrl, image_url()}, {Kind::Done, ""}}));
    const auto& account = *outcome.result;
    EXPECT_EQ(account->api_user(), "user@189.cn");
    const auto login = account->read_login_info_189();
    EXPECT_EQ(login, fake_.login_info());
    // The rest of the login equals the fake's, and it holds no password.
    EXPECT_FALSE(login.password);

    const auto page = fake_.server().requests("GET", "/unifyLoginForPC.action");
    ASSERT_EQ(page.size(), 1u);
    // Compares the raw request target, so the escaping counts as well: the slashes in the path of
    // returnURL have to arrive as %2F.
    EXPECT_EQ(page[0].target, "/unifyLoginForPC.action?appId=6179382961&clientType=10020&returnURL=" +
                                  fake_.server().base_url() + "%2Fzhuanti%2F2020%2FloginErrorPc%2Findex.html"
                                  "&timeStamp=1589390130328");
    EXPECT_EQ(page[0].header("User-Agent"), std::string(storages::api189::kCloud189UserAgent));
    const auto polls = fake_.server().requests("POST", "/api/logbox/oauth2/qrcodeLoginState.do");
    ASSERT_EQ(polls.size(), 1u);
    // The poll has to repeat what the login page gave out: REQ-1 and LT-1 as headers of their own,
    // and PARAM-1 inside the Referer.
    EXPECT_EQ(polls[0].header("Cookie"), "LT=LT-1");
    EXPECT_EQ(polls[0].header("REQID"), "REQ-1");
    EXPECT_EQ(polls[0].header("lt"), "LT-1");
    EXPECT_EQ(polls[0].header("Referer"), fake_.server().url("/api/logbox/oauth2/unifyAccountLogin.do?appId=6179382961"
                                                             "&version=v1.5&clientType=10020&format=redirect&paras=PARAM-1"));
    EXPECT_EQ(polls[0].form_value("clientType"), "1");
    EXPECT_EQ(polls[0].form_value("returnUrl"), fake_.server().url("/zhuanti/2020/loginErrorPc/index.html"));
    EXPECT_EQ(polls[0].form_value("encryuuid"), "ENC-1");
    // The value depends on the moment of the poll, so only its length can be fixed.
    EXPECT_EQ(polls[0].form_value("date")->size(), 16u);

    // The account signs requests the fake accepts.
    auto root = std::make_shared<Entry>(Entry::make(EntryAttr::make("-11", "r", FileType::Directory), *account));
    EXPECT_TRUE(block_on(account->get_space_info(*root)));
    EXPECT_EQ(fake_.bad_requests(), 0);
}

TEST_F(Cloud189QrLogin, ADeclinedScan) {
    // The first state passes without an event and the second ends the sign-in. The event's text is
    // just "Error"; the reason is found only in the returned error.
    fake_.script_scan({{-106, std::nullopt}, {-11001, std::nullopt}});
    const auto outcome = sign_in();
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error(), CoreError(ErrorKind::PermissionDenied, "scan denied"));
    EXPECT_EQ(outcome.events,
              (std::vector<std::pair<Kind, std::string>>{{Kind::QrImageUrl, image_url()}, {Kind::Error, "Error"}}));
}

TEST_F(Cloud189QrLogin, ConfirmationWaitsThenTimesOut) {
    // The clock is replaced before the sign-in starts, so a minute of polling passes without a
    // minute of real waiting.
    ManualClock manual;
    ScopedClock scoped(manual);
    // Each -11002 reports one "Wait for confirm" and -106 reports nothing, which gives the two
    // Status events below. The last state keeps being answered after the script has run out, so
    // the sign-in goes on polling until its own limit.
    fake_.script_scan({{-11002, std::nullopt}, {-11002, std::nullopt}, {-106, std::nullopt}});
    const auto outcome = sign_in(&manual);
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error(), CoreError(ErrorKind::InvalidData, "no redirecturl"));
    EXPECT_EQ(outcome.events, (std::vector<std::pair<Kind, std::string>>{{Kind::QrImageUrl, image_url()},
                                                                        {Kind::Status, "Wait for confirm"},
                                                                        {Kind::Status, "Wait for confirm"}}));
    // Up to 61 s of one-second polls after the last "Wait for confirm"
    // (fewer when something else on the clock made it move meanwhile),
    // all the same prepared request.
    const auto polls = fake_.server().requests("POST", "/api/logbox/oauth2/qrcodeLoginState.do");
    // A range and not an exact count, since the manual clock may jump for waits other than the
    // sign-in's own.
    EXPECT_GE(polls.size(), 20u);
    EXPECT_LE(polls.size(), 66u);
    // Equal bodies mean that even the date field is not refreshed between polls.
    for (const auto& poll : polls) EXPECT_EQ(poll.body, polls[0].body);
}

TEST_F(Cloud189QrLogin, AScannedCodeNeverConfirmedEndsAtThePollingLimit) {
    ManualClock manual;
    ScopedClock scoped(manual);
    // The state never changes, but each answer carries a redirect address, unlike in the test
    // above; that is why this sign-in does not end with "no redirecturl".
    fake_.script_scan({{-11002, "http://127.0.0.1:1/late"}});
    storages::api189::Cloud189SignInLimits limits;
    limits.polling_limit = std::chrono::seconds(10);
    const auto outcome = sign_in(&manual, limits);
    ASSERT_FALSE(outcome.result);
    // The last answer's redirect address is taken; the fake refuses it.
    EXPECT_EQ(outcome.result.error().kind(), ErrorKind::InvalidJsonString);
    // At most one "Wait for confirm" per half second of the 10 s limit.
    EXPECT_GE(outcome.events.size(), 3u);
    // Ten seconds at one event per half second make 20 Status events, and the image address before
    // them makes 21.
    EXPECT_LE(outcome.events.size(), 21u);
    // A sign-in that ends this way sends neither Error nor Done; callers learn the outcome from
    // the result alone.
    EXPECT_EQ(outcome.events.back(), (std::pair<Kind, std::string>{Kind::Status, "Wait for confirm"}));
}

TEST_F(Cloud189QrLogin, PageAndReplyFailures) {
    struct Case {
        std::string page;
        CoreError error;
    };
    const std::string full = Fake189::full_login_page();
    // Removes the first occurrence of the piece. The piece must match the page text exactly,
    // because erase throws when find returns npos.
    auto without = [&](const std::string& piece) {
        std::string page = full;
        page.erase(page.find(piece), piece.size());
        return page;
    };
    for (const Case& c : {
             Case{without("name='captchaToken' value='CAPTCHA-1'"), CoreError(ErrorKind::InvalidData, "no captchaToken found")},
             Case{without("var paramId = \"PARAM-1\";"), CoreError(ErrorKind::InvalidData, "no paramid found")},
             Case{without("var lt = \"LT-1\";"), CoreError(ErrorKind::InvalidData, "no lt found")},
         }) {
        fake_.set_login_page(c.page);
        // Forgets the requests of the round before, so that the check for getUUID.do concerns this
        // page only.
        fake_.server().clear_requests();
        const auto outcome = sign_in();
        ASSERT_FALSE(outcome.result);
        EXPECT_EQ(outcome.result.error(), c.error);
        EXPECT_TRUE(outcome.events.empty());
        // A page with a missing value has to stop the sign-in before a code is asked for, so there
        // is no event either.
        EXPECT_TRUE(fake_.server().requests("POST", "/api/logbox/oauth2/getUUID.do").empty());
    }

    std::string unfit = full;
    // Puts a control byte into the request id, which HTTP does not allow in a header value, and
    // the id is sent as the REQID header. The hex escape ends at "X" because that is no hex digit;
    // a letter from A to F there would be read as part of it.
    unfit.replace(unfit.find("REQ-1"), 5, "REQ\x01X");
    fake_.set_login_page(unfit);
    auto refused = sign_in();
    ASSERT_FALSE(refused.result);
    EXPECT_EQ(refused.result.error().kind(), ErrorKind::InvalidData);

    fake_.set_login_page(full);
    // State 0 without a redirect address fails at once with the same error as a timed-out
    // confirmation.
    fake_.script_scan({{0, std::nullopt}});
    auto no_redirect = sign_in();
    ASSERT_FALSE(no_redirect.result);
    EXPECT_EQ(no_redirect.result.error(), CoreError(ErrorKind::InvalidData, "no redirecturl"));

    // Goes last because the new handler stays in place for the rest of the test. A 200 reply that
    // is no JSON is reported with its whole body.
    fake_.server().on("POST", "/api/logbox/oauth2/getUUID.do", FakeResponse::text(200, "<html>busy</html>"));
    auto no_code = sign_in();
    ASSERT_FALSE(no_code.result);
    EXPECT_EQ(no_code.result.error(), CoreError(ErrorKind::InvalidJsonString, "<html>busy</html>"));
}

TEST_F(Cloud189QrLogin, ASilentHostEndsTheSignIn) {
    // The reply would come after 5 s, far beyond the 300 ms allowed per request. No manual clock
    // is used, so this timeout runs in real time.
    fake_.server().on("GET", "/unifyLoginForPC.action",
                      FakeResponse::text(200, "late").with_delay(std::chrono::seconds(5)));
    storages::api189::Cloud189SignInLimits limits;
    limits.request_timeout = std::chrono::milliseconds(300);
    const auto outcome = sign_in(nullptr, limits);
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error().kind(), ErrorKind::HttpClientError);
}

}  // namespace
}  // namespace cloudapi::testing
