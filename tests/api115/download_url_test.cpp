// Download addresses from the fake pro API, which reads our enciphered
// request with its private key and answers in the service's RSA form.
#include <gtest/gtest.h>

#include <atomic>

#include "storages/api115/download_url.hpp"
#include "storages/api115_common/url_expiry.hpp"
#include "api115/web115_fixture.hpp"
#include "settings/deployment_urls.hpp"
#include "storage/storage_test_support.hpp"
#include "kit/runtime.hpp"

namespace cloudapi::testing {

using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::FileTime;
using cloudapi::kit::RapidUploadFailure;
using cloudapi::kit::Result;
using cloudapi::kit::block_on;
using cloudapi::kit::kFileTimeTicksPerSecond;
using cloudapi::kit::kUnixEpochFileTime;
using cloudapi::settings::DeploymentUrl;
using cloudapi::settings::ScopedDeploymentUrl;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::entry::FlagCell;

namespace {

using storages::api115::rebuild_download_url;
using storages::api115_common::parse_url_expire_time;

// Turns Unix seconds into file time by scaling to ticks and adding the epoch offset, so 5 becomes
// kUnixEpochFileTime + 5 * kFileTimeTicksPerSecond. Nothing guards against overflow here, so
// callers must pass seconds whose tick count fits.
FileTime unix_time(std::uint64_t seconds) { return kUnixEpochFileTime + seconds * kFileTimeTicksPerSecond; }

nlohmann::json file_answer(const std::string& url) { return {{"url", {{"url", url}}}}; }

// Sets up a fake service, points the pro API address at it and makes an account with one file
// whose pick code is "pc1". The order of the members matters: host needs the address of pro, and
// file needs api. They are destroyed in reverse, so the address override ends before the fake
// server goes away.
class DownloadUrl115 : public ::testing::Test {
protected:
    DownloadUrl115() : pro(web115_test_cipher()), host(DeploymentUrl::Cloud115ProApi, pro.server().base_url()) {
        enable_file_logging();
    }

    // The retry lines logged so far.
    static std::size_t retry_lines() {
        // The log may already hold lines from earlier requests, so callers take the count before
        // and after a fetch and compare the difference.
        const std::string text = logged_text();
        std::size_t count = 0;
        // Starting the next search one character past the last hit keeps the loop moving, and find
        // returns npos once no further line matches.
        for (auto at = text.find("get_download_url failed: "); at != std::string::npos;
             at = text.find("get_download_url failed: ", at + 1)) {
            ++count;
        }
        return count;
    }

    Result<vfs::provider::DownloadUrl> fetch(const Entry& entry) { return block_on(api->get_download_url(entry)); }

    // Must stay declared before host, whose initializer reads this server's address.
    Fake115ProApi pro;
    ScopedDeploymentUrl host;
    // Cookie values that must never reach a log line.
    std::shared_ptr<storages::api115::Cloud115API> api = web115_account({"c0ffee11", "31337_A1_424242", "5ee1d0", "deadbeef"});
    // Built from *api, so it must stay declared after it.
    EntryPtr file = web115_entry(*api, "34", "f.bin", false, std::string("pc1"));
};

TEST_F(DownloadUrl115, TheAddressKeepsItsSchemeAndPortAndBringsItsCookies) {
    pro.set_answer("pc1", {{"f1", file_answer("https://cdn.example:8443/a%20b/c.bin?t=1700000000&x=1#frag")}});
    // The script wraps the default reply, which still answers from the table set above, and adds
    // two separate Set-Cookie headers. Both must come back as separate values in their order of
    // arrival.
    pro.set_script([this](const std::optional<DecipheredRequest>& request) {
        return pro.default_reply(request).with_header("Set-Cookie", "acw=1; Path=/").with_header("Set-Cookie", "b=2");
    });
    auto url = fetch(*file);
    ASSERT_TRUE(url) << url.error().display();
    // The port, the escaped space and the whole query survive, and only the fragment "#frag" is
    // dropped. The expiry below comes from the t=1700000000 in this same query.
    EXPECT_EQ(url->url, "https://cdn.example:8443/a%20b/c.bin?t=1700000000&x=1");
    EXPECT_EQ(url->expire_time, unix_time(1700000000));
    EXPECT_EQ(url->cookies, (std::vector<std::string>{"acw=1; Path=/", "b=2"}));

    const auto requests = pro.server().requests("POST", "/app/chrome/downurl");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Cookie"), api->cookie_string());
    EXPECT_EQ(requests[0].header("User-Agent"), api->user_agent());
    const auto t = requests[0].query_value("t");
    ASSERT_TRUE(t);
    // The request carries the current Unix time as t. Five seconds of slack cover the time that
    // passes between sending and checking.
    EXPECT_NEAR(std::stod(*t), static_cast<double>(storages::current_unix_seconds()), 5.0);
    // The fake records the payload after deciphering it, so this checks the exact JSON text that
    // was enciphered, and that it was sent once.
    EXPECT_EQ(pro.payloads(), std::vector<std::string>{R"({"pickcode":"pc1"})"});

    auto headers = block_on(api->download_request_headers(*file, url->cookies));
    ASSERT_TRUE(headers);
    // The account's cookies come first, then ";", then the reply's cookies joined by "; ", then a
    // closing ";". With no reply cookies both separators remain, which gives the ";;" expected
    // below.
    EXPECT_EQ(*headers, (vfs::provider::HeaderList{{"cookie", api->cookie_string() + ";acw=1; Path=/; b=2;"}}));
    EXPECT_EQ(block_on(api->download_request_headers(*file, {}))->front().second, api->cookie_string() + ";;");
    // A line feed inside a cookie would break the header apart, so the value is refused as invalid
    // input before a header is built.
    auto refused = block_on(api->download_request_headers(*file, {"a\nb"}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidInput);
}

TEST_F(DownloadUrl115, TheFirstKeyInByteOrderWithAnAddressWins) {
    // In byte order "B" comes before "a", and "a" before "b". The entry under "B" holds a text
    // where an object is needed, so it is skipped and "a" supplies the address, although "b" has
    // one as well.
    pro.set_answer("pc1", {{"b", file_answer("http://h/b")}, {"B", {{"url", "text"}}}, {"a", file_answer("http://h/a")}});
    EXPECT_EQ(fetch(*file)->url, "http://h/a");
    // Neither a text under "url" nor the bare number 5 ends the search. Both are passed over until
    // "d" gives an address.
    pro.set_answer("pc1", {{"a", {{"url", "text"}}}, {"c", 5}, {"d", file_answer("http://h/d")}});
    EXPECT_EQ(fetch(*file)->url, "http://h/d");
}

TEST_F(DownloadUrl115, EntriesWithoutPickCodeOrCorruptedSendNothing) {
    // This entry is made without a pick code, and a fetch has nothing to ask for without one.
    auto no_code = fetch(*web115_entry(*api, "35", "g", false));
    ASSERT_FALSE(no_code);
    EXPECT_EQ(no_code.error(), CoreError(ErrorKind::InvalidData, "get_download_url error: no pickcode"));
    auto corrupted = web115_entry(*api, "36", "h", false, std::string("pc2"));
    // The entry does have a pick code, so the refusal comes from the flag alone. It is reported as
    // a fatal rapid upload failure rather than as an error of the download request.
    corrupted->set_shared_flag(FlagCell::Corrupted, true);
    auto refused = fetch(*corrupted);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CoreError::rapid_upload(RapidUploadFailure::Case::Fatal, "rapid upload failed"));
    EXPECT_TRUE(pro.server().requests().empty());
}

TEST_F(DownloadUrl115, RefusalsAndErrorBodiesFailAfterThreeAttempts) {
    struct Case {
        const char* label;
        FakeResponse reply;
        CoreError error;
    };
    const std::string payload = R"({"pickcode":"pc1"})";
    // The first body has the fields of the answer record, so its msg ends up in a permission error
    // prefixed with the payload. The next two do not read as that record and fall to the error
    // envelopes, where state 0 in place of a boolean selects the second one. The HTML fits neither
    // and is reported with code 0 and its text. The statuses 403 and 502 do not show up in the
    // errors.
    const Case cases[] = {
        {"state false", FakeResponse::json(200, {{"state", false}, {"msg", "nope"}, {"data", ""}}),
         CoreError(ErrorKind::PermissionDenied, payload + " get encrypted download url error from server: nope")},
        {"first envelope", FakeResponse::json(403, {{"state", false}, {"errno", 20004}, {"error", "gone"}}),
         CoreError::cloud_api("115", "", "20004", "gone")},
        {"second envelope", FakeResponse::json(200, {{"state", 0}, {"errno", 1}, {"code", 2}, {"message", "m"}}),
         CoreError::cloud_api("115", "", "1", "m")},
        {"html", FakeResponse::text(502, "<html>"), CoreError::cloud_api("115", "", "0", "invalid json string <html>")},
    };
    for (const auto& test : cases) {
        // The requests are cleared for each case so that the count of three below belongs to that
        // case alone.
        pro.server().clear_requests();
        const FakeResponse reply = test.reply;
        pro.set_script([reply](const std::optional<DecipheredRequest>&) { return reply; });
        const auto started = std::chrono::steady_clock::now();
        // The log is not cleared between cases, so the lines are counted as a difference.
        const std::size_t lines_before = retry_lines();
        auto url = fetch(*file);
        EXPECT_EQ(retry_lines() - lines_before, 3u) << test.label;
        ASSERT_FALSE(url) << test.label;
        EXPECT_EQ(url.error(), test.error) << test.label << ": " << url.error().display();
        EXPECT_EQ(pro.server().requests().size(), 3u) << test.label;
        // The lower bound shows that the attempts are spaced out by waits. It also means that each
        // case takes at least 1.4 seconds to run.
        EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1400)) << test.label;
    }
}

TEST_F(DownloadUrl115, AnswersWithoutAUsableAddressFailWithTheirTexts) {
    const std::string payload = R"({"pickcode":"pc1"})";
    // The reply deciphers and parses, but it has no entry that could hold an address. The message
    // quotes the payload and the result as JSON text, here {}.
    pro.set_answer("pc1", nlohmann::json::object());
    auto empty = fetch(*file);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), CoreError(ErrorKind::GeneralFailure,
                                       payload + " get_encrypted_download_url error: no url found in result {}"));
    // A result that is no object is treated like an empty one and quoted as it came, here [1].
    pro.set_answer("pc1", nlohmann::json::array({1}));
    EXPECT_EQ(fetch(*file).error().message(), payload + " get_encrypted_download_url error: no url found in result [1]");
    // An address was found this time but can't be parsed as a URL, so the kind changes from a
    // general failure to invalid data.
    pro.set_answer("pc1", {{"a", file_answer("not an address")}});
    EXPECT_EQ(fetch(*file).error().kind(), ErrorKind::InvalidData);
    // The text is enciphered with the key taken from the request, so deciphering succeeds and the
    // failure comes from parsing what is inside. The error then carries the deciphered text. The
    // script dereferences request, so it relies on the fake having deciphered it.
    pro.set_script([this](const std::optional<DecipheredRequest>& request) {
        return FakeResponse::json(200, {{"state", true},
                                        {"msg", ""},
                                        {"data", encipher_115_reply(pro.cipher(), request->key, "not json")}});
    });
    auto garbled = fetch(*file);
    ASSERT_FALSE(garbled);
    EXPECT_EQ(garbled.error(), CoreError(ErrorKind::InvalidJsonString, "not json"));
}

TEST_F(DownloadUrl115, AFailureThenASuccessAndAServerErrorWithAValidBody) {
    pro.set_answer("pc1", {{"f", file_answer("http://h/x")}});
    // The script counts through a reference to this local. Being atomic, the counter can be raised
    // on a thread other than the one that reads it below.
    std::atomic<int> calls{0};
    pro.set_script([this, &calls](const std::optional<DecipheredRequest>& request) {
        // The old value is compared, so the first call alone is dropped. The second gets the
        // default reply with status 500, and the fetch still succeeds because the body holds a
        // valid answer. That makes two calls and a single retry line.
        if (calls++ == 0) return FakeResponse::dropped();
        auto reply = pro.default_reply(request);
        reply.status = 500;
        return reply;
    });
    const std::size_t lines_before = retry_lines();
    auto url = fetch(*file);
    ASSERT_TRUE(url) << url.error().display();
    EXPECT_EQ(url->url, "http://h/x");
    EXPECT_EQ(calls.load(), 2);
    EXPECT_EQ(retry_lines() - lines_before, 1u);
    const std::string logged = logged_text();
    // Finding the path proves that the request was logged at all. Without this, the search for
    // secrets below would also pass on an empty log.
    EXPECT_NE(logged.find("/app/chrome/downurl"), std::string::npos);
    // These are the cookie values the fixture's account was made with, so they have to be changed
    // together.
    for (const char* secret : {"c0ffee11", "5ee1d0", "deadbeef", "31337_A1_424242"}) {
        EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
    }
}

TEST_F(DownloadUrl115, MissingConstantsOrHostFailBeforeAnythingIsSent) {
    storages::api115::CookieJar jar;
    // This account gets a default-constructed cipher without the constants that enciphering needs.
    // The entry has a pick code, so the fetch gets past that check and fails on the cipher.
    auto bare = storages::api115::Cloud115API::from_cookie_jar(jar, std::make_shared<const storages::api115::Cloud115Cipher>());
    ASSERT_TRUE(bare);
    auto no_constants = block_on((*bare)->get_download_url(*web115_entry(**bare, "1", "x", false, std::string("p"))));
    ASSERT_FALSE(no_constants);
    EXPECT_EQ(no_constants.error().kind(), ErrorKind::InvalidData);
    EXPECT_TRUE(pro.server().requests().empty());

    // Replaces the fixture's override with an empty address for the rest of the test. It ends
    // before the fixture's own override does, which keeps the nesting in order.
    ScopedDeploymentUrl unset(DeploymentUrl::Cloud115ProApi, "");
    auto no_host = fetch(*file);
    ASSERT_FALSE(no_host);
    EXPECT_EQ(no_host.error(), CoreError(ErrorKind::GeneralFailure, "CLOUD115_PROAPI_URL is not set"));
}

TEST(Cloud115DownloadAddress, RebuiltAddresses) {
    struct Case {
        const char* given;
        const char* rebuilt;  // nullptr: InvalidData
    };
    // User name, password and fragment are dropped, while the port, the path and escapes already
    // present such as %2F stay as given. A raw space and "é" are percent-encoded, the latter as
    // its two UTF-8 bytes. An address without a path gains no slash. The file and mailto addresses
    // do parse as URLs but are refused as well.
    const Case cases[] = {
        {"https://user:pw@cdn.example:8443/a%20b/c?t=5&x=%2F#frag", "https://cdn.example:8443/a%20b/c?t=5&x=%2F"},
        {"http://cdn.example/only", "http://cdn.example/only"},
        {"http://cdn.example", "http://cdn.example"},
        {"http://cdn.example/dir/", "http://cdn.example/dir/"},
        {"http://[::1]:81/x", "http://[::1]:81/x"},
        {"http://cdn.example/raw space/é", "http://cdn.example/raw%20space/%C3%A9"},
        {"not a url", nullptr},
        {"file:///etc/passwd", nullptr},
        {"mailto:x@y", nullptr},
    };
    for (const auto& test : cases) {
        auto rebuilt = rebuild_download_url(test.given);
        // A null pointer marks an address that must be refused, so it has to be tested before the
        // comparison reads it as text.
        if (test.rebuilt) {
            ASSERT_TRUE(rebuilt) << test.given;
            EXPECT_EQ(*rebuilt, test.rebuilt) << test.given;
        } else {
            ASSERT_FALSE(rebuilt) << test.given;
            EXPECT_EQ(rebuilt.error().kind(), ErrorKind::InvalidData);
        }
    }
}

TEST(Cloud115DownloadAddress, ExpiryFromTheFirstUsableT) {
    struct Case {
        const char* url;
        std::optional<std::uint64_t> seconds;
    };
    // Names and values are decoded before they are read: %74 is "t" and %2B7 is "+7", which reads
    // as 7, while a raw "+" decodes to a space and makes the value unusable. An unusable t is
    // skipped, so t=abc&t=5 gives 5. The value 18446744073709551615 still fits 64 bits as seconds
    // but not once converted to ticks, so it gives no expiry rather than a wrapped one.
    const Case cases[] = {
        {"https://h/x?t=abc&t=5", 5},
        {"https://h/x?a=1&t=1700000000&s=2", 1700000000},
        {"https://h/x?t=%2B7", 7},
        {"https://h/x?t=+7", std::nullopt},
        {"https://h/x?%74=9", 9},
        {"https://h/x?t=-5", std::nullopt},
        {"https://h/x?t=", std::nullopt},
        {"https://h/x?t", std::nullopt},
        {"https://h/x?at=5", std::nullopt},
        {"https://h/x", std::nullopt},
        {"https://h/x?t=99999999999999999999", std::nullopt},
        {"https://h/x?t=18446744073709551615", std::nullopt},
        {"no url?t=5", std::nullopt},
    };
    for (const auto& test : cases) {
        const auto expiry = parse_url_expire_time(test.url);
        if (test.seconds) {
            EXPECT_EQ(expiry, unix_time(*test.seconds)) << test.url;
        } else {
            // A missing or unusable t is not an error. The result is simply empty.
            EXPECT_EQ(expiry, std::nullopt) << test.url;
        }
    }
}

}  // namespace
}  // namespace cloudapi::testing
