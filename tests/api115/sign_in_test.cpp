// The two sign-ins of the retired storage: the cookie import and the QR-code
// routine against fake QR-code, passport and membership hosts. Both build
// the session and end with the removal error, or with what stopped them.
#include <gtest/gtest.h>

#include <sstream>

#include "http_client/redact.hpp"
#include "storages/api115/removal_error.hpp"
#include "storages/api115/settings.hpp"
#include "storages/api115/sign_in.hpp"
#include "api115/web115_fixture.hpp"
#include "settings/deployment_urls.hpp"
#include "storage/storage_test_support.hpp"
#include "kit/channel.hpp"
#include "kit/runtime.hpp"

namespace cloudapi::testing {

using cloudapi::accounts::QrLoginEvent;
using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::Result;
using cloudapi::kit::block_on;
using cloudapi::kit::make_channel;
using cloudapi::settings::DeploymentUrl;
using cloudapi::settings::ScopedDeploymentUrl;

namespace {

using storages::api115::cookies_of_import;
using storages::api115::import_edit_this_cookie;
using storages::api115::removal_error;

// Returns a bare error and not a Result, since an import has no successful outcome.
CoreError import(std::string_view text) { return import_edit_this_cookie(text, web115_test_constants()); }

TEST(Cloud115Import, ExportsAndHeaderTextsKeepTheSessionCookies) {
    // Items may be objects or arrays in the order domain, expiry, hostOnly, name, path, value.
    // Five of the seven are kept: the lower-case cid and acw_tc are not session cookies.
    const auto exported = cookies_of_import(R"([
        {"domain": "..115.com", "expirationDate": 1999999999.9, "hostOnly": false, "name": "CID", "path": "/", "value": "aa", "secure": true},
        {"domain": "115.com", "hostOnly": true, "name": "UID", "path": "/x", "value": "1_A1_2"},
        {"domain": "115.com", "expirationDate": -5, "hostOnly": false, "name": "SEID", "path": "/", "value": "bb"},
        {"domain": "115.com", "expirationDate": 1e300, "hostOnly": false, "name": "KID", "path": "/", "value": "cc"},
        {"domain": "115.com", "hostOnly": false, "name": "cid", "path": "/", "value": "zz"},
        {"domain": "115.com", "hostOnly": false, "name": "acw_tc", "path": "/", "value": "zz"},
        ["115.com", null, true, "CID", "/", "dd"]
    ])");
    ASSERT_EQ(exported.size(), 5u);
    // Both leading dots are stripped from the domain.
    EXPECT_EQ(exported[0].domain, "115.com");
    EXPECT_FALSE(exported[0].host_only);
    // Expiry dates are brought into the range of a 64-bit integer: the fraction is cut off, a
    // missing date gets a fixed value, a negative one becomes 0, and 1e300 becomes INT64_MAX,
    // because converting such a double directly would be undefined.
    EXPECT_EQ(exported[0].expires, 1999999999);
    EXPECT_EQ(exported[1].expires, 2280285203);
    EXPECT_TRUE(exported[1].host_only);
    EXPECT_EQ(exported[1].path, "/x");
    EXPECT_EQ(exported[2].expires, 0);
    EXPECT_EQ(exported[3].expires, INT64_MAX);
    EXPECT_EQ(exported[4].value, "dd");

    // Text that is not an export is read as a cookie header: spaces around names and values are
    // trimmed, KID is dropped for want of an equals sign, other is not a session cookie, and the
    // second SEID replaces the first, which leaves three.
    const auto header = cookies_of_import(" CID = aa ;UID=1;SEID=a=b; KID; other=1;SEID=cc");
    ASSERT_EQ(header.size(), 3u);
    EXPECT_EQ(header[0].name, "CID");
    EXPECT_EQ(header[0].value, "aa");
    EXPECT_EQ(header[0].domain, "115.com");
    EXPECT_EQ(header[0].path, "/");
    // Header texts carry no dates, so these cookies expire 365 days from now. The tolerance of 5
    // seconds covers the time between the import and this second reading of the clock.
    EXPECT_NEAR(static_cast<double>(header[0].expires),
                static_cast<double>(storages::current_unix_seconds() + 365ull * 24 * 3600), 5.0);
    EXPECT_EQ(header[2].name, "SEID");
    EXPECT_EQ(header[2].value, "cc");
}

TEST(Cloud115Import, EveryImportEndsWithAnError) {
    struct Case {
        const char* label;
        std::string text;
        std::string display;
    };
    // In the rows below this text is the good outcome: it means that the cookies were read and the
    // session was built before the import ended.
    const std::string removal = removal_error().display();
    // The value xyz serves as a probe: read as CID it gives the hexadecimal error, so a row with
    // xyz that expects the removal error shows that the cookie was never taken. In the last row
    // the raw string keeps the backslashes, and the JSON parser turns them into a real line break,
    // which the cookie jar refuses; the import reports that as InvalidData.
    const Case cases[] = {
        {"well-formed export", R"([{"domain":"115.com","hostOnly":false,"name":"CID","path":"/","value":"ab"},
                                   {"domain":"115.com","hostOnly":false,"name":"UID","path":"/","value":"1"}])",
         removal},
        {"empty text", "", removal},
        {"header text", "CID=ab; UID=1_A1_2; SEID=cd; KID=ef", removal},
        {"CID that is not hexadecimal", "CID=xyz; UID=1", "InvalidData invalid cid format xyz"},
        {"SEID that is not hexadecimal", "CID=ab; SEID=q", "GeneralFailure invalid seid format q"},
        {"lower-case name dropped", R"([{"domain":"115.com","hostOnly":false,"name":"cid","path":"/","value":"xyz"}])",
         removal},
        {"an item without hostOnly makes the list a header text",
         R"([{"domain":"115.com","name":"CID","path":"/","value":"xyz"}])", removal},
        {"a value with a line break",
         R"([{"domain":"115.com","hostOnly":false,"name":"UID","path":"/","value":"1\r\nX: y"}])",
         "InvalidData load cookie error: the value of cookie UID cannot be sent in a cookie"},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(import(test.text).display(), test.display) << test.label;
    }
}

// ---- the QR-code routine ---------------------------------------------------------

class QrLogin115 : public ::testing::Test {
protected:
    // Points the three service addresses at local fake servers and sets up replies for a sign-in
    // that succeeds; a test then replaces only the route it wants to go wrong.
    QrLogin115()
        : qr_url(DeploymentUrl::Cloud115QrCode, qr.base_url()),
          passport_url(DeploymentUrl::Cloud115Passport, passport.base_url()),
          membership_url(DeploymentUrl::Cloud115Membership, membership.base_url()) {
        // The space in the uid makes the encoding visible: it must appear as u+1 in the image
        // address and decode to "u 1" in the later requests.
        qr.on("GET", "/api/1.0/{app}/1.0/token",
              FakeResponse::json(200, {{"state", 1}, {"data", {{"uid", "u 1"}, {"time", 123}, {"sign", "s1"}}}}));
        // The session comes from these four Set-Cookie headers; the JSON body supplies the user_id
        // that the membership request needs.
        passport.on("POST", "/app/1.0/{app}/1.0/login/qrcode", [](const FakeRequest&) {
            return FakeResponse::json(200, {{"state", 1}, {"data", {{"user_id", 7}, {"user_name", "ann"}}}})
                .with_header("Set-Cookie", "CID=ab12; Path=/")
                .with_header("Set-Cookie", "UID=7_A1_99; Path=/")
                .with_header("Set-Cookie", "SEID=cd34; Path=/")
                .with_header("Set-Cookie", "KID=ef; Path=/");
        });
        membership.on("GET", "/", FakeResponse::text(200, "<html>member</html>"));
    }

    // Status replies in turn; the last one repeats.
    void statuses(std::vector<FakeResponse> replies) {
        qr.on("GET", "/get/status/", [replies, n = std::size_t{0}](const FakeRequest&) mutable {
            // The index stops at the last reply, so with three replies the fourth poll gets the
            // third again. The list must not be empty, or size() - 1 would wrap around. Each call
            // of statuses() starts a new count.
            return replies[std::min(n++, replies.size() - 1)];
        });
    }

    static FakeResponse status(int value) {
        return FakeResponse::json(200, {{"state", 1}, {"data", {{"status", value}, {"msg", "m"}}}});
    }

    struct Run {
        Result<vfs::provider::SharedProvider> result;
        std::vector<QrLoginEvent> events;
    };

    // Runs the whole sign-in first and collects its events afterwards, so they have to fit into
    // the channel's 10 places; the tests here expect two at most. The sender is moved into the
    // routine, so no copy stays behind here that could keep the receive loop waiting.
    Run run(std::string platform, storages::api115::QrLoginLimits limits = {}) {
        auto [sender, receiver] = make_channel<QrLoginEvent>(10);
        Run out{block_on(storages::api115::qrcode_login_115(std::move(platform), std::move(sender), limits)), {}};
        while (auto event = block_on(receiver.receive())) out.events.push_back(std::move(*event));
        return out;
    }

    // The servers are declared before the address overrides because members are constructed in
    // this order and destroyed in reverse: base_url() needs a finished server, and the overrides
    // go before the servers they point to.
    FakeHttpServer qr, passport, membership;
    ScopedDeploymentUrl qr_url, passport_url, membership_url;
};

TEST_F(QrLogin115, AConfirmedScanBuildsTheSessionAndEndsWithTheRemovalError) {
    // Status 0 means poll again, and 1 reports the scan and sends the "Confirm on mobile" event.
    // One more request then waits for the confirmation, and its body is not interpreted, so any
    // text will do. That makes three requests in all.
    statuses({status(0), status(1), FakeResponse::text(200, "whatever")});
    auto out = run("linux");
    ASSERT_FALSE(out.result);
    // Even a sign-in in which every step succeeds ends with this error.
    EXPECT_EQ(out.result.error(), removal_error());
    ASSERT_EQ(out.events.size(), 2u);
    EXPECT_EQ(out.events[0].kind, QrLoginEvent::Kind::QrImageUrl);
    // The platform "linux" is replaced by alipaymini in the paths and the form. The match is
    // case-sensitive: "Linux" is passed on unchanged in the next test.
    const std::string prefix = qr.base_url() + "/api/1.0/alipaymini/1.0/qrcode?qrfrom=1&uid=u+1&_";
    EXPECT_TRUE(out.events[0].text.starts_with(prefix)) << out.events[0].text;
    const std::string times = out.events[0].text.substr(prefix.size());
    const auto t = times.find("&_t=");
    ASSERT_NE(t, std::string::npos) << times;
    // No equals sign may stand between the underscore and &_t=, so the value follows the
    // underscore directly, in the form &_123&_t=456 and not &_=123.
    EXPECT_EQ(times.substr(0, t).find('='), std::string::npos);
    EXPECT_EQ(out.events[1].kind, QrLoginEvent::Kind::Status);
    EXPECT_EQ(out.events[1].text, "Confirm on mobile");

    EXPECT_EQ(qr.requests("GET", "/api/1.0/alipaymini/1.0/token").size(), 1u);
    const auto polls = qr.requests("GET", "/get/status/");
    ASSERT_EQ(polls.size(), 3u);
    EXPECT_EQ(polls[0].query_value("uid"), "u 1");
    EXPECT_EQ(polls[0].query_value("sign"), "s1");
    // The token reply holds the time as a number; it is sent back as plain digits.
    EXPECT_EQ(polls[0].query_value("time"), "123");
    EXPECT_TRUE(polls[0].query_value("_"));
    const auto logins = passport.requests("POST", "/app/1.0/alipaymini/1.0/login/qrcode");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].form_value("account"), "u 1");
    EXPECT_EQ(logins[0].form_value("app"), "alipaymini");
    EXPECT_EQ(logins[0].header("User-Agent"), storages::api115::kApi115UserAgent);
    const auto members = membership.requests("GET", "/");
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].query_value("ac"), "ninthget");
    EXPECT_EQ(members[0].query_value("user_id"), "7");
    // The membership request is the last step and carries the cookies that passport has just set,
    // in the order they were set.
    EXPECT_EQ(members[0].header("Cookie"), "CID=ab12; UID=7_A1_99; SEID=cd34; KID=ef");
}

TEST_F(QrLogin115, FivePollsWithoutAScanEndWithScanFailed) {
    // None of the five replies counts as a scan: the first has status 1 but a boolean state and no
    // msg, the second has null data, the third an unexpected status, the fourth is not JSON and
    // the fifth is negative. The first four also show that an odd reply does not end the polling.
    statuses({FakeResponse::json(200, {{"state", true}, {"data", {{"status", 1}}}}),
              FakeResponse::json(200, {{"state", 1}, {"data", nullptr}}), status(2), FakeResponse::text(200, "<x>"),
              status(-1)});
    const auto started = std::chrono::steady_clock::now();
    auto out = run("Linux");
    ASSERT_FALSE(out.result);
    // The returned error carries the prefix "qrscan error: ", while the event shown to the user
    // holds only the reason.
    EXPECT_EQ(out.result.error(), CoreError(ErrorKind::GeneralFailure, "qrscan error: scan failed"));
    ASSERT_EQ(out.events.size(), 2u);
    EXPECT_TRUE(out.events[0].text.starts_with(qr.base_url() + "/api/1.0/Linux/1.0/qrcode?"));
    EXPECT_EQ(out.events[1].text, "scan failed");
    EXPECT_EQ(qr.requests("GET", "/get/status/").size(), 5u);
    // The routine has to pause while it polls and not ask again at once. Spread over the four gaps
    // between five polls, the bound is about 47 ms each.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(190));
    EXPECT_TRUE(passport.requests().empty());
}

TEST_F(QrLogin115, AnUnreadableLongStatusIsLoggedAsAnExcerpt) {
    enable_file_logging();
    // Far longer than any excerpt should be, so a log line that held the full reply would break
    // the length limit below.
    const std::string body = "<html>" + std::string(100000, 'q') + "</html>";
    statuses({FakeResponse::text(200, body), status(-1)});
    ASSERT_FALSE(run("Linux").result);
    std::istringstream logged(logged_text());
    std::size_t lines = 0;
    for (std::string line; std::getline(logged, line);) {
        // Both texts are required, so that other lines of the log are not measured.
        if (line.find("Error scan qrcode") == std::string::npos || line.find("<html>qqq") == std::string::npos) {
            continue;
        }
        ++lines;
        // Twice the excerpt limit leaves room for the log line's own text around the excerpt.
        EXPECT_LT(line.size(), 2 * http_client::kReplyExcerptLimit);
    }
    // Without this count the test would pass when nothing was logged at all, since the loop would
    // then check no line.
    EXPECT_EQ(lines, 1u);
}

TEST_F(QrLogin115, RepliesWithoutDataStopTheSignIn) {
    // Replaces the token route of the fixture. Without token data there is no uid to build an
    // image address from, so the sign-in ends before its first event.
    qr.on("GET", "/api/1.0/{app}/1.0/token", FakeResponse::json(200, {{"state", 1}, {"data", nullptr}}));
    auto no_token = run("web");
    EXPECT_EQ(no_token.result.error(), CoreError(ErrorKind::PermissionDenied, "error getting token_dadta"));
    EXPECT_TRUE(no_token.events.empty());

    qr.on("GET", "/api/1.0/{app}/1.0/token",
          FakeResponse::json(200, {{"state", 1}, {"data", {{"uid", "u"}, {"time", 1}, {"sign", "s"}}}}));
    // The repeated status 1 answers both the poll and the wait for the confirmation, so each
    // following run gets as far as the passport request.
    statuses({status(1)});
    // This route takes over from the one set in the constructor. A refusal without a message gives
    // the fallback text "invalid data", one with a message passes that message on, and a body that
    // is not JSON counts as an HTTP client error.
    passport.on("POST", "*", FakeResponse::json(200, {{"state", 0}}));
    EXPECT_EQ(run("web").result.error(), CoreError(ErrorKind::PermissionDenied, "invalid data"));
    passport.on("POST", "*", FakeResponse::json(200, {{"state", 0}, {"message", "expired"}}));
    EXPECT_EQ(run("web").result.error(), CoreError(ErrorKind::PermissionDenied, "expired"));
    passport.on("POST", "*", FakeResponse::text(200, "not json"));
    EXPECT_EQ(run("web").result.error().kind(), ErrorKind::HttpClientError);

    // Passport accepts the login here, but its CID is not hexadecimal, so the failure comes from
    // building the session and has the same text as in the cookie import.
    passport.on("POST", "*", [](const FakeRequest&) {
        return FakeResponse::json(200, {{"state", 1}, {"data", {{"user_id", 7}, {"user_name", "a"}}}})
            .with_header("Set-Cookie", "CID=zz");
    });
    EXPECT_EQ(run("web").result.error().display(), "InvalidData invalid cid format zz");
}

TEST_F(QrLogin115, ASilentServerEndsTheSignInAtTheRequestLimit) {
    statuses({status(0).with_delay(std::chrono::seconds(3))});
    storages::api115::QrLoginLimits limits;
    // The limit is a tenth of the server's delay, so the request is sure to time out without a
    // long test.
    limits.request_timeout = std::chrono::milliseconds(300);
    auto out = run("web", limits);
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().kind(), ErrorKind::HttpClientError) << out.result.error().display();
    // A timeout ends the sign-in at once, unlike an unreadable reply, after which polling goes on.
    EXPECT_EQ(qr.requests("GET", "/get/status/").size(), 1u);

    // The wait after the confirmation has the same limit.
    statuses({status(1), status(1).with_delay(std::chrono::seconds(3))});
    auto confirmed = run("web", limits);
    EXPECT_EQ(confirmed.result.error().kind(), ErrorKind::HttpClientError);
    // The first status arrives in time, so both events are delivered before the second request
    // times out. Passport must not be asked, because the confirmation never came.
    ASSERT_EQ(confirmed.events.size(), 2u);
    EXPECT_EQ(confirmed.events[1].text, "Confirm on mobile");
    EXPECT_TRUE(passport.requests().empty());
}

}  // namespace
}  // namespace cloudapi::testing
