// The account of a cookie session: how cookies become the session, the
// saved login record's bytes, a restore from them, the settings and their
// throttles, and what the account shows of itself.
#include <gtest/gtest.h>

#include <cmath>

#include "storages/api115/cloud115_api.hpp"
#include "storages/api115/cookie_jar.hpp"
#include "storages/api115/restore.hpp"
#include "storages/api115/settings.hpp"
#include "storages/login_records.hpp"
#include "api115/web115_fixture.hpp"
#include "settings/deployment_urls.hpp"

namespace cloudapi::testing {

using cloudapi::kit::ErrorKind;
using cloudapi::kit::Result;
using cloudapi::kit::block_on;
using cloudapi::settings::DeploymentUrl;
using cloudapi::settings::ScopedDeploymentUrl;
using cloudapi::vfs::provider::CloudAPIDownloaderConfig;

namespace {

using storages::api115::Cloud115API;
using storages::api115::CookieJar;
using storages::api115::StoredCookie;
using Bytes = std::vector<std::uint8_t>;

using CookieList = std::vector<std::pair<std::string, std::string>>;

// One row of the session table: cookies go into the jar in the order given, and the remaining
// fields are what the built account must report. The two user ids differ: uid is the part of the
// UID cookie before its first underscore, login_uid the whole cookie, so 1001_A1_1700 gives 1001
// and 1001_A1_1700.
struct CookieCase {
    const char* label;
    CookieList cookies;
    std::string uid;
    std::string cookie_string;
    // The bytes that the hexadecimal cookie texts decode to; an empty or absent cookie gives no
    // bytes.
    Bytes cid, seid, kid;
    std::string login_uid;
    // Expected true just for a UID with an A1 part and no KID. A missing KID is not enough: the
    // rows with UID 2 and UID 3 have none either and expect false.
    bool web_client = false;
};

// Same-named cookies of different domains are all kept in the jar.
Result<std::shared_ptr<Cloud115API>> session_of(const CookieList& cookies) {
    CookieJar jar;
    int n = 0;
    for (const auto& [name, value] : cookies) {
        StoredCookie cookie;
        cookie.name = name;
        cookie.value = value;
        // The counter gives each cookie its own domain, d0.115.com, then d1.115.com, so two UID
        // cookies both reach from_cookie_jar and the choice between them is made there, not in the
        // jar.
        cookie.domain = "d" + std::to_string(n++) + ".115.com";
        // A non-fatal check, because the ASSERT macros return without a value and cannot be used
        // in a function that returns a Result.
        EXPECT_TRUE(jar.insert(std::move(cookie)));
    }
    return Cloud115API::from_cookie_jar(jar, web115_test_constants());
}

TEST(Cloud115Session, MalformedCookiesAreRefusedCidFirst) {
    // The first row has two bad cookies and expects the CID error, which pins the order of the
    // checks. The second fails on a character that is not a digit, the third has a valid CID so
    // that SEID is reached. The kinds differ too: InvalidData for CID, GeneralFailure for SEID.
    const std::pair<CookieList, std::string> cases[] = {
        {{{"CID", "abc"}, {"SEID", "zz"}}, "InvalidData invalid cid format abc"},
        {{{"CID", "0g"}}, "InvalidData invalid cid format 0g"},
        {{{"CID", "00"}, {"SEID", "0x"}}, "GeneralFailure invalid seid format 0x"},
    };
    for (const auto& [cookies, error] : cases) {
        auto api = session_of(cookies);
        // Fatal, since error() on the next line has a meaning only for a failed Result.
        ASSERT_FALSE(api) << error;
        EXPECT_EQ(api.error().display(), error);
    }
}

TEST(Cloud115Session, CookiesBecomeTheSession) {
    // CID and SEID must decode, but a bad KID is tolerated: xyz stays in the cookie string while
    // its bytes are empty. In the last row a lower-case cid holds zz, which would be refused as
    // hexadecimal if it were taken for CID, so success shows that it was ignored.
    const CookieCase cases[] = {
        {"web client without KID",
         {{"CID", "ABff"}, {"UID", "1001_A1_1700"}, {"SEID", "0102"}},
         "1001", "CID=ABff; UID=1001_A1_1700; SEID=0102; KID=", {0xAB, 0xFF}, {1, 2}, {}, "1001_A1_1700", true},
        {"uid without underscore",
         {{"CID", ""}, {"UID", "77"}, {"SEID", ""}, {"KID", "0a"}},
         "77", "CID=; UID=77; SEID=; KID=0a", {}, {}, {0x0A}, "77", false},
        {"KID that is not hexadecimal",
         {{"CID", "00"}, {"UID", "5_B2_9"}, {"SEID", "11"}, {"KID", "xyz"}},
         "5", "CID=00; UID=5_B2_9; SEID=11; KID=xyz", {0}, {0x11}, {}, "5_B2_9", false},
        {"empty store", {}, "", "CID=; UID=; SEID=; KID=", {}, {}, {}, "", false},
        {"later cookie of a name wins",
         {{"UID", "1_A1_"}, {"CID", "01"}, {"UID", "2"}, {"SEID", "02"}},
         "2", "CID=01; UID=2; SEID=02; KID=", {1}, {2}, {}, "2", false},
        {"names are case-sensitive", {{"cid", "zz"}, {"UID", "3"}}, "3", "CID=; UID=3; SEID=; KID=", {}, {}, {}, "3",
         false},
    };
    for (const auto& test : cases) {
        auto api = session_of(test.cookies);
        // The streamed operands are evaluated only when the assertion fails, so error() is not
        // called on a successful Result.
        ASSERT_TRUE(api) << test.label << ": " << api.error().display();
        EXPECT_EQ((*api)->uid(), test.uid) << test.label;
        EXPECT_EQ((*api)->api_user(), test.uid) << test.label;
        // The cookie string keeps the text as it was received, so ABff stays in mixed case here,
        // and all four names appear even when their values are empty.
        EXPECT_EQ((*api)->cookie_string(), test.cookie_string) << test.label;
        EXPECT_EQ((*api)->login_info(), (storages::api115::Cloud115Login{test.cid, test.login_uid, test.seid, test.kid}))
            << test.label;
        EXPECT_EQ((*api)->web_client(), test.web_client) << test.label;
        EXPECT_EQ((*api)->username(), "") << test.label;
    }
}

TEST(Cloud115Session, TheJarRefusesCookiesThatCannotTravelInAHeader) {
    CookieJar jar;
    // The third value is built with an explicit length of 3; without it the constructor would stop
    // at the NUL and yield a plain "a", and the test would no longer cover embedded NULs.
    for (const std::string& value : {std::string("a\r\nX-Injected: 1"), std::string("a;b"), std::string("a\0b", 3)}) {
        StoredCookie cookie;
        cookie.name = "UID";
        cookie.value = value;
        cookie.domain = "115.com";
        auto stored = jar.insert(cookie);
        ASSERT_FALSE(stored) << value;
        EXPECT_EQ(stored.error().kind(), ErrorKind::CookieStore);
        // The error may name the cookie but must not repeat its refused value. Only the first
        // value contains the searched text, so that round is the one that proves it.
        EXPECT_EQ(stored.error().display().find("X-Injected"), std::string::npos);
    }
    StoredCookie nameless;
    nameless.domain = "115.com";
    // A cookie with a domain but no name is refused as well, and the next check shows that no
    // refused cookie left an entry behind.
    EXPECT_FALSE(jar.insert(nameless));
    EXPECT_TRUE(jar.cookies().empty());
}

// The last argument of both calls is the current time in seconds, passed in so that expiry can be
// tested without waiting. OLD is stored at 100 with a Max-Age of 10, so it is sent at 105 and gone
// at 111.
TEST(Cloud115Session, SetCookieFieldsAreFiledForTheHostsTheyCover) {
    CookieJar jar;
    jar.store_set_cookie("UID=1_A1_2; Path=/; HttpOnly", "http://127.0.0.1:5000/login/qrcode", 100);
    jar.store_set_cookie("CID=ab; Domain=.example.org; Path=/", "https://passport.example.org/x", 100);
    jar.store_set_cookie("SEID=cd; Domain=other.net", "https://passport.example.org/x", 100);
    jar.store_set_cookie("KID=ef; Max-Age=0", "http://127.0.0.1/", 100);
    jar.store_set_cookie("OLD=1; Max-Age=10", "http://127.0.0.1/", 100);
    // Ports do not separate cookies: UID was set by port 5000 and is sent to port 6000. KID is
    // left out because its Max-Age of 0 had it expired from the start.
    EXPECT_EQ(jar.cookie_header_for("http://127.0.0.1:6000/?ct=order", 105), "UID=1_A1_2; OLD=1");
    EXPECT_EQ(jar.cookie_header_for("http://127.0.0.1:6000/", 111), "UID=1_A1_2");
    // The Domain attribute widens CID from passport.example.org to its sibling host
    // my.example.org.
    EXPECT_EQ(jar.cookie_header_for("https://my.example.org/", 100), "CID=ab");
    EXPECT_EQ(jar.cookie_header_for("https://example.net/", 100), "");
    std::vector<std::string> names;
    for (const auto& cookie : jar.cookies()) names.push_back(cookie.name);
    // SEID was never stored, because other.net does not cover the host that set it. KID and OLD
    // are still listed: expiry is applied when a header is built, not by removing the entry.
    EXPECT_EQ(names, (std::vector<std::string>{"UID", "CID", "KID", "OLD"}));
}

TEST(Cloud115LoginRecord, BytesAreArraysOfFixintsAndUint8s) {
    const storages::api115::Cloud115Login login{{0xAB, 0xFF}, "1234567890_A1_12345", {0x01, 0x7F}, {}};
    const Bytes expected = [] {
        // The record is an array of four (0x94) in the order cid, uid, seid, kid. Bytes above 0x7F
        // need the 0xCC prefix, so AB FF becomes 92 CC AB CC FF, while 01 7F are stored as they
        // are. The uid has 19 characters, hence 0xA0 + 19 = 0xB3, and the empty kid is 0x90.
        Bytes b{0x94, 0x92, 0xCC, 0xAB, 0xCC, 0xFF, 0xB3};
        const std::string uid = "1234567890_A1_12345";
        b.insert(b.end(), uid.begin(), uid.end());
        b.insert(b.end(), {0x92, 0x01, 0x7F, 0x90});
        return b;
    }();
    EXPECT_EQ(storages::api115::encode_115_login_info(login), expected);
    auto read = storages::read_115_login_info(expected);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, login);
    Bytes three = expected;
    // Turns the record into one of three elements by lowering the array header and dropping the
    // last byte, which is the whole empty kid. The reader must accept it and leave kid empty,
    // which equals the original login.
    three[0] = 0x93;
    three.pop_back();
    auto shorter = storages::read_115_login_info(three);
    ASSERT_TRUE(shorter);
    EXPECT_EQ(*shorter, login);

    // Longer byte strings take array 16 headers.
    const storages::api115::Cloud115Login long_kid{{}, "u", {}, Bytes(20, 0x80)};
    const Bytes bytes = storages::api115::encode_115_login_info(long_kid);
    // A short array header holds at most 15 elements, so the 20 bytes of kid take 0xDC and a
    // two-byte big-endian count, 0x00 0x14.
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 8), (Bytes{0x94, 0x90, 0xA1, 'u', 0x90, 0xDC, 0x00, 0x14}));
    EXPECT_EQ(*storages::read_115_login_info(bytes), long_kid);
}

TEST(Cloud115LoginRecord, ASavedAccountComesBackWithItsSession) {
    auto original = web115_account({"a1b2", "4242_A1_99", "0fee", std::nullopt});
    ASSERT_TRUE(original);
    auto record = original->save_to_messagepack();
    ASSERT_TRUE(record);
    // The record holds no user name; the one passed here is what user_name() returns afterwards.
    auto restored = storages::api115::restore_cloud115_api(*record, "ann", web115_test_constants());
    ASSERT_TRUE(restored) << restored.error().display();
    EXPECT_EQ((*restored)->uid(), "4242");
    EXPECT_EQ((*restored)->user_name(), "ann");
    EXPECT_EQ((*restored)->login_info(), original->login_info());
    // Bytes come back as lower-case hexadecimal; a missing KID as empty.
    EXPECT_EQ((*restored)->cookie_string(), "CID=a1b2; UID=4242_A1_99; SEID=0fee; KID=");
    EXPECT_TRUE((*restored)->web_client());

    // A record written as a map with field names is accepted besides the array form. Its one-digit
    // values come back padded, 1 as 01, since two digits are written for each byte.
    auto map_form = storages::api115::restore_cloud115_api(
        nlohmann::json::to_msgpack(nlohmann::json{{"cid", {1}}, {"uid", "9"}, {"seid", {2}}, {"kid", {3}}}), "",
        web115_test_constants());
    ASSERT_TRUE(map_form);
    EXPECT_EQ((*map_form)->cookie_string(), "CID=01; UID=9; SEID=02; KID=03");

    // The header promises two elements and the second announces a string of one byte, but the data
    // ends there, so decoding has to fail and not return a partial login.
    auto broken = storages::api115::restore_cloud115_api(Bytes{0x92, 0x90, 0xA1}, "", web115_test_constants());
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind(), ErrorKind::MessagePackError);

    // A record whose uid could not travel in a header is refused.
    const Bytes tampered = storages::api115::encode_115_login_info({{}, "1;\r\nX: y", {}, {}});
    // Decoding succeeds here. The uid with a semicolon and a line break is stopped later, with the
    // same error kind that the cookie jar gives for such values.
    auto refused = storages::api115::restore_cloud115_api(tampered, "", web115_test_constants());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::CookieStore);
}

TEST(Cloud115Account, IdentityCopiesAndDebugText) {
    auto api = web115_account({"a1b2", "4242_A1_99", "0fee", std::string("77")});
    EXPECT_EQ(api->api_name(), "115");
    EXPECT_EQ(api->root_id(), "0");
    EXPECT_TRUE(api->is_same_api("115", "4242"));
    EXPECT_FALSE(api->is_same_api("115open", "4242"));
    // Accounts are matched by the short uid, so the full UID cookie does not match.
    EXPECT_FALSE(api->is_same_api("115", "4242_A1_99"));
    EXPECT_TRUE(api->is_deprecated());
    EXPECT_TRUE(block_on(api->is_login_valid()));

    auto copy = api->clone_box();
    auto* twin = dynamic_cast<Cloud115API*>(copy.get());
    ASSERT_NE(twin, nullptr);
    // Comparing addresses shows that a copy uses the very same shared state, and with it the same
    // throttles, so copying an account does not multiply its allowed request rate.
    EXPECT_EQ(&twin->shared(), &api->shared());
    EXPECT_EQ(twin->cookie_string(), api->cookie_string());

    const std::string text = api->debug_text();
    EXPECT_TRUE(text.starts_with("Cloud115API { username: \"\", uid: \"4242\"")) << text;
    // The short uid may appear in the debug text, but the full UID cookie and the other cookie
    // values may not.
    for (const char* secret : {"a1b2", "0fee", "4242_A1_99", "KID=77"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    }
}

TEST(Cloud115Account, SettingsCapThreadsAndRateAndSetTheThrottles) {
    const double max = storages::api115::max_qps_115_max();
    struct Case {
        double given;
        double stored;
    };
    // Zero, negative, too large and NaN rates all become the maximum; only a rate within the range
    // is kept. NaN needs its own row because each ordered comparison with it is false, so a simple
    // test for "too large" would let it through.
    const Case cases[] = {{0.0, max}, {-3.0, max}, {max * 4, max}, {std::nan(""), max}, {max / 2, max / 2}};
    for (const auto& test : cases) {
        auto api = web115_account();
        CloudAPIDownloaderConfig config;
        config.max_queries_per_second = test.given;
        config.max_download_threads = 8;
        api->set_downloader_config(config);
        const auto stored = api->downloader_config();
        EXPECT_EQ(stored.max_queries_per_second, test.stored) << test.given;
        // Eight threads are cut to two; the single thread set at the end of this test stays one,
        // so the value is a cap and not a fixed number.
        EXPECT_EQ(stored.max_download_threads, 2);
        EXPECT_EQ(api->shared().throttle_for_webapi->fields().max_bytes_per_time_span, test.stored);
        EXPECT_EQ(api->shared().throttle_for_uplb->fields().max_bytes_per_time_span, test.stored);
        EXPECT_EQ(api->shared().throttle_for_rest->fields().max_bytes_per_time_span, test.stored);
        // This throttle gets four fifths of the stored rate, so a stored rate of 10 would give 8.
        // The product is rounded, hence the tolerant comparison.
        EXPECT_DOUBLE_EQ(api->shared().throttle_for_proapi->fields().max_bytes_per_time_span, 0.8 * test.stored);
    }
    auto fresh = web115_account();
    EXPECT_EQ(fresh->shared().throttle_for_proapi->fields().max_bytes_per_time_span, storages::api115::max_qps_115_proapi());
    CloudAPIDownloaderConfig one;
    one.max_download_threads = 1;
    fresh->set_downloader_config(one);
    EXPECT_EQ(fresh->downloader_config().max_download_threads, 1);
}

TEST(Cloud115Account, ACustomUserAgentServesItsOwnAccountOnly) {
    auto mine = web115_account();
    auto other = web115_account();
    CloudAPIDownloaderConfig config;
    config.custom_ua_string = "MyAgent/1.0";
    mine->set_downloader_config(config);
    EXPECT_EQ(mine->user_agent(), "MyAgent/1.0");
    EXPECT_EQ(other->user_agent(), storages::api115::kApi115UserAgent);
    EXPECT_EQ(std::string(storages::api115::kApi115UserAgent).size(), 131u);
    config.custom_ua_string = "bad\r\nagent";
    mine->set_downloader_config(config);
    // The agent with a line break is not adopted, and the account returns to the built-in one
    // instead of keeping MyAgent/1.0 from the earlier call.
    EXPECT_EQ(mine->user_agent(), storages::api115::kApi115UserAgent);
}

TEST(Cloud115Account, RequestsAreThrottledByTheirHostClass) {
    ScopedDeploymentUrl web(DeploymentUrl::Cloud115WebApi, "https://web.example");
    ScopedDeploymentUrl pro(DeploymentUrl::Cloud115ProApi, "https://pro.example");
    ScopedDeploymentUrl uplb(DeploymentUrl::Cloud115Uplb, "https://up.example");
    auto api = web115_account();
    auto& s = api->shared();
    EXPECT_EQ(api->throttle_for_url("https://web.example/files"), s.throttle_for_webapi);
    EXPECT_EQ(api->throttle_for_url("https://pro.example/app/chrome/downurl"), s.throttle_for_proapi);
    EXPECT_EQ(api->throttle_for_url("https://up.example/3.0/x"), s.throttle_for_uplb);
    EXPECT_EQ(api->throttle_for_url("https://elsewhere.example/"), s.throttle_for_rest);
    // With one host configured, the cycle wraps around to it on every call.
    EXPECT_EQ(s.cycle_for_webapi.next(), "https://web.example");
    EXPECT_EQ(s.cycle_for_webapi.next(), "https://web.example");

    // Unset hosts match nothing.
    ScopedDeploymentUrl no_web(DeploymentUrl::Cloud115WebApi, "");
    ScopedDeploymentUrl no_pro(DeploymentUrl::Cloud115ProApi, "");
    ScopedDeploymentUrl no_uplb(DeploymentUrl::Cloud115Uplb, "");
    auto unset = web115_account();
    // The URL that got the web throttle above now falls through to the throttle for all other
    // hosts.
    EXPECT_EQ(unset->throttle_for_url("https://web.example/files"), unset->shared().throttle_for_rest);
}

}  // namespace
}  // namespace cloudapi::testing
