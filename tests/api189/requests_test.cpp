// Signed requests against the fake: signatures and ciphers the fake
// verifies, session renewals, and the errors of refused replies.
#include <gtest/gtest.h>

#include "account_fixture.hpp"
#include "storages/api189/request.hpp"
#include "kit/runtime.hpp"

namespace cloudapi::testing {

using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::block_on;

namespace {

// Adds nothing to the shared fixture except a suite name of its own; api_, fake_ and root() are
// inherited.
class Cloud189Requests : public Cloud189Account {};

TEST_F(Cloud189Requests, SpaceInfoIsSignedAndRead) {
    // The figures are total, used and available. Used is not sent by the service but worked out as
    // capacity minus available: 1000 - 250 = 750.
    EXPECT_EQ(block_on(api_->get_space_info(*root())), (vfs::provider::SpaceInfo{1000, 750, 250}));
    EXPECT_EQ(fake_.bad_requests(), 0);
    ASSERT_EQ(fake_.signed_requests("/getUserInfo.action").size(), 1u);
    // Account-wide figures have to be signed with the personal session, even though this account
    // has a family session too.
    EXPECT_FALSE(fake_.signed_requests("/getUserInfo.action")[0].family_session);
}

TEST_F(Cloud189Requests, SpaceFiguresNeverNegative) {
    struct Case {
        std::string capacity;
        std::string available;
        vfs::provider::SpaceInfo space;
    };
    // Available is held between 0 and the capacity before used is worked out: 2000 of 1000 becomes
    // 1000 with nothing used, and -1 of 100 becomes 0 with all 100 used. A negative capacity
    // counts as 0, which brings the other two down to 0 as well.
    for (const Case& c : {Case{"1000", "1000", {1000, 0, 1000}}, Case{"1000", "2000", {1000, 0, 1000}},
                          Case{"-5", "10", {0, 0, 0}}, Case{"100", "-1", {100, 100, 0}}}) {
        fake_.server().on("GET", "/getUserInfo.action", FakeResponse::text(200,
            "<u><loginName>x</loginName><capacity>" + c.capacity + "</capacity><available>" + c.available +
            "</available><maxFilesize>1</maxFilesize></u>"));
        EXPECT_EQ(block_on(api_->get_space_info(*root())), c.space) << c.capacity << " " << c.available;
    }
    // Only maxFilesize is left out. SpaceInfo has no place for it, yet the reply is refused
    // without it.
    fake_.server().on("GET", "/getUserInfo.action",
                      FakeResponse::text(200, "<u><loginName>x</loginName><capacity>1</capacity><available>1</available></u>"));
    auto missing = block_on(api_->get_space_info(*root()));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::InvalidXmlString);
}

TEST_F(Cloud189Requests, AnExpiredSessionIsRenewedOnceAndSharedByCopies) {
    // The copy has to exist before the sessions expire; one made after the renewal would simply
    // start out with the new key and prove nothing about sharing.
    auto copy = api_->clone_box();
    fake_.expire_sessions();
    ASSERT_TRUE(block_on(api_->get_space_info(*root())));
    EXPECT_EQ(fake_.renewals(), 1);
    // The renewed key must be stored in the account and not just used for the repeated request.
    EXPECT_EQ(api_->read_login_info_189().session_key, fake_.login_info().session_key);
    EXPECT_EQ(api_->read_login_info_189().access_token, "access-token-1");
    // The copy signs with the renewed session without renewing again.
    ASSERT_TRUE(block_on(copy->get_space_info(*root())));
    EXPECT_EQ(fake_.renewals(), 1);
    EXPECT_EQ(fake_.bad_requests(), 0);
}

TEST_F(Cloud189Requests, RenewalsStopAfterFive) {
    int replies = 0;
    // Refuses every request whatever its key, so each renewal succeeds and still does not help.
    fake_.server().on("GET", "/getUserInfo.action", [&](const FakeRequest&) {
        ++replies;
        // Carries two pairs of code and message. The first marks the expired session, while the
        // error handed to the caller takes its text from the second, hence "still expired".
        return FakeResponse::json(400, {{"errorCode", "InvalidSessionKey"}, {"errorMsg", "expired"},
                                        {"code", "InvalidSessionKey"}, {"msg", "still expired"}});
    });
    auto space = block_on(api_->get_space_info(*root()));
    ASSERT_FALSE(space);
    EXPECT_EQ(space.error(), CoreError::cloud_api("天翼云盘", "user@189.cn", "InvalidSessionKey", "still expired"));
    // The first request plus one after each of the five renewals makes six.
    EXPECT_EQ(replies, 6);
    EXPECT_EQ(fake_.renewals(), 5);
}

TEST_F(Cloud189Requests, RefusedRepliesThatAreNoSessionComplaint) {
    struct Case {
        std::string body;
        CoreError error;
    };
    const std::string xml_body = "<error><code>InvalidSessionKey</code></error>";
    const std::string boolean_success = R"({"errorCode":"InvalidSessionKey","errorMsg":"x","success":false})";
    // The first two bodies name InvalidSessionKey and still must not start a renewal: one is XML,
    // the other has a boolean "success" that makes the reply unreadable. Both come back whole in
    // the error. The third is a proper refusal and keeps the service's own code and message.
    for (const Case& c : {
             Case{xml_body, CoreError(ErrorKind::InvalidJsonString, xml_body)},
             Case{boolean_success, CoreError(ErrorKind::InvalidJsonString, boolean_success)},
             Case{R"({"code":"QuotaFull","msg":"no room"})", CoreError::cloud_api("天翼云盘", "user@189.cn", "QuotaFull", "no room")},
         }) {
        fake_.server().on("GET", "/getUserInfo.action", FakeResponse::text(500, c.body, "application/json"));
        auto space = block_on(api_->get_space_info(*root()));
        ASSERT_FALSE(space);
        EXPECT_EQ(space.error(), c.error);
    }
    // Counted once after the loop, so it covers all three replies.
    EXPECT_EQ(fake_.renewals(), 0);
}

TEST_F(Cloud189Requests, FamilyCallsNeedTheFamilySession) {
    // This account is built without a family session. The requests are cleared afterwards so that
    // the empty list below speaks for the refused call alone.
    auto personal_only = fake_.account(false);
    fake_.server().clear_requests();
    storages::api189::Cloud189Call call;
    call.url = fake_.server().url("/family/manage/getFamilyList.action");
    call.family = true;
    // The missing session is noticed before signing, so the call fails without reaching the
    // network or trying a renewal.
    auto refused = block_on(storages::api189::request_189(*personal_only, call));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CoreError(ErrorKind::PermissionDenied, "no family session key for user@189.cn"));
    EXPECT_TRUE(fake_.server().requests().empty());

    // A renewal whose reply has no family session clears it.
    fake_.server().on("GET", "/getSessionForPC.action", FakeResponse::text(200,
        "<s><sessionKey>" + fake_.login_info().session_key + "</sessionKey><sessionSecret>" +
        fake_.login_info().session_secret + "</sessionSecret><keepAlive>1</keepAlive></s>"));
    auto login = api_->read_login_info_189();
    // A key the handler below rejects, which forces one renewal on the next request. The renewal's
    // reply gives back the fake's current key, so the repeated request passes.
    login.session_key = "stale";
    api_->replace_login_info_189(login);
    // Answers 401 where the renewal-limit test answers 400, so the error code starts the renewal
    // under either status.
    fake_.server().on("GET", "/getUserInfo.action", [](const FakeRequest& r) {
        if (r.header("SessionKey") == "stale") {
            return FakeResponse::json(401, {{"errorCode", "InvalidSessionKey"}, {"errorMsg", "x"}});
        }
        return FakeResponse::text(200, "<u><loginName>x</loginName><capacity>1</capacity><available>1</available><maxFilesize>1</maxFilesize></u>");
    });
    ASSERT_TRUE(block_on(api_->get_space_info(*root())));
    // The old family session must not outlive the personal one it came with, so both of its fields
    // are emptied and not left at their former values.
    EXPECT_FALSE(api_->read_login_info_189().family_session_key);
    EXPECT_FALSE(api_->read_login_info_189().famili_session_secret);
}

TEST_F(Cloud189Requests, ParamsAreEncipheredAndSignedAfterTheCallersQuery) {
    storages::api189::Cloud189Call call;
    // The address brings a query of its own, to show that call.query is added behind it and does
    // not replace it.
    call.url = fake_.server().url("/person/getUploadedPartsInfo?fixed=1");
    call.query = {{"a", "x y"}};
    // Set but empty, which still has to produce a params value.
    call.params = storages::api189::Cloud189Params{};
    fake_.server().on("GET", "/person/getUploadedPartsInfo", FakeResponse::json(200, {{"ok", true}}));
    ASSERT_TRUE(block_on(storages::api189::request_189(*api_, call)));
    const auto sent = fake_.server().requests("GET", "/person/getUploadedPartsInfo");
    ASSERT_EQ(sent.size(), 1u);
    // The order matters here as much as the content: first the address's own pair, then the
    // caller's, then params.
    ASSERT_EQ(sent[0].query.size(), 3u);
    EXPECT_EQ(sent[0].query[0], (std::pair<std::string, std::string>{"fixed", "1"}));
    EXPECT_EQ(sent[0].query[1], (std::pair<std::string, std::string>{"a", "x y"}));
    EXPECT_EQ(sent[0].query[2].first, "params");
    // One 16-byte cipher block written as hex is 32 characters.
    EXPECT_EQ(sent[0].query[2].second.size(), 32u) << "an empty map is one padding block";
}

TEST_F(Cloud189Requests, ASecretTooShortForAKeySendsNothing) {
    auto login = api_->read_login_info_189();
    // Five bytes, where the cipher needs a key of 16. The secret only fails once there are params
    // to encipher.
    login.session_secret = "short";
    api_->replace_login_info_189(login);
    fake_.server().clear_requests();
    storages::api189::Cloud189Call call;
    call.url = fake_.server().url("/person/getUploadedPartsInfo");
    call.params = storages::api189::Cloud189Params{{"uploadFileId", "1"}};
    auto refused = block_on(storages::api189::request_189(*api_, call));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidData);
    // Enciphering comes before sending, so the error leaves no half-made request at the service.
    EXPECT_TRUE(fake_.server().requests().empty());
}

TEST_F(Cloud189Requests, AnUnsetHostFailsAtOnce) {
    // Hosts left at their defaults hold no address. The call has to fail with the name of the
    // missing setting, not with a network error from an incomplete URL.
    storages::api189::Cloud189API unset("user", fake_.login_info(), storages::api189::Cloud189Hosts{});
    auto space = block_on(unset.get_space_info(*root()));
    ASSERT_FALSE(space);
    EXPECT_EQ(space.error(), CoreError(ErrorKind::GeneralFailure, "CLOUD189_API_URL is not set"));
}

}  // namespace
}  // namespace cloudapi::testing
