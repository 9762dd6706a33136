// Who the share lets in: the Basic header's reading, the user-name match,
// the choice between account and device token, and the growing delay.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "crypt/password_cipher.hpp"
#include "web/dav_share/basic_credentials.hpp"
#include "web/dav_share/dav_auth.hpp"
#include "kit/secret_compare.hpp"

namespace cloudapi::web::dav_share {

using cloudapi::crypt::base64_encode;
using cloudapi::kit::secrets_equal;

namespace {

// The encoder takes bytes, so the text's own storage is viewed as unsigned bytes without a copy.
// The text must outlive the call, which holds for a temporary argument too.
std::string b64(const std::string& text) {
    return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(DavBasicCredentials, ReadsOnlyWellFormedHeaders) {
    struct Case {
        std::string header;
        std::optional<std::pair<std::string, std::string>> expected;
    };
    // The scheme matches in any letter case and may be followed by several spaces, but not by a
    // tab. The decoded pair splits at the first colon, so "u1:pa:ss" gives user "u1" and password
    // "pa:ss". A lone ":" is a valid pair of empty strings, which differs from nullopt. Bytes that
    // are not UTF-8, such as \xff\xfe, refuse the whole header.
    const Case cases[] = {
        {"Basic " + b64("u1:P"), std::pair{"u1", "P"}},
        {"basic " + b64("u1:P"), std::pair{"u1", "P"}},
        {"BASIC    " + b64("u1:P"), std::pair{"u1", "P"}},
        {"Basic " + b64("u1:pa:ss"), std::pair{"u1", "pa:ss"}},
        {"Basic " + b64(":"), std::pair{"", ""}},
        {"Basic " + b64("名前:パス"), std::pair{"名前", "パス"}},
        {"Basic\t" + b64("u1:P"), std::nullopt},
        {"Basic ", std::nullopt},
        {"Basic    ", std::nullopt},
        {"Basic", std::nullopt},
        {"Bearer " + b64("u1:P"), std::nullopt},
        {"Basic dTE6UA", std::nullopt},  // "u1:P" without its padding
        {"Basic dTE6UB==", std::nullopt},  // padding bits set: not canonical
        {"Basic " + b64("no colon"), std::nullopt},
        {"Basic " + b64(std::string("u1:\xff\xfe")), std::nullopt},
    };
    for (const Case& c : cases) {
        const auto parsed = parse_basic_credentials(c.header);
        // This has to be an ASSERT: it leaves the test on a mismatch, so the body below never
        // dereferences an empty expectation.
        ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.header;
        if (parsed) {
            EXPECT_EQ(parsed->user, c.expected->first) << c.header;
            EXPECT_EQ(parsed->password, c.expected->second) << c.header;
        }
    }
}

TEST(DavUserNames, MatchTheLocalPartUnderFullLowerCasing) {
    struct Case {
        const char* supplied;
        const char* account;
        bool match;
    };
    const Case cases[] = {
        {"u1", "u1@example.com", true},
        {"U1", "u1@example.com", true},
        {"u1@other.org", "u1@example.com", true},
        {"u1", "u1", true},
        {"ÄRGER", "ärger@example.com", true},
        {"ΣΟΦΙΑ", "σοφια@example.com", true},
        {"u2", "u1@example.com", false},
        {"u1x", "u1@example.com", false},
        {"", "u1@example.com", false},
        {"@example.com", "u1@example.com", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(user_names_match(c.supplied, c.account), c.match) << c.supplied << " / " << c.account;
    }
}

TEST(DavCredentials, AccountOrDeviceTokenDecides) {
    // The service_configured flag picks the secret that counts: the account's user and password
    // when it is set, the device token when it is not. The two are not alternatives for each
    // other, which the crossed rows below check.
    DavSecrets account{.service_configured = true, .account_user = "u1@example.com", .account_password = "P"};
    // A service is configured but the account fields stay empty. Even well-formed credentials then
    // give Anonymous rather than Rejected, since there is nothing to compare them with.
    DavSecrets signed_out{.service_configured = true};
    DavSecrets device{.service_configured = false, .device_token = "device-token-123"};
    const BasicCredentials good_account{"U1", "P"};
    const BasicCredentials wrong_password{"u1", "p"};
    const BasicCredentials wrong_user{"u2", "P"};
    // With a device token the user name is ignored, so "anyone" is accepted; only the password has
    // to equal the token, and in full.
    const BasicCredentials token_as_password{"anyone", "device-token-123"};
    const BasicCredentials token_prefix{"anyone", "device-token-12"};
    struct Case {
        const char* what;
        std::optional<BasicCredentials> credentials;
        // Points at the locals above, which outlive the table; several rows share one set of
        // secrets.
        const DavSecrets* secrets;
        AuthOutcome outcome;
    };
    const Case cases[] = {
        {"account match", good_account, &account, AuthOutcome::Accepted},
        {"account wrong password", wrong_password, &account, AuthOutcome::Rejected},
        {"account wrong user", wrong_user, &account, AuthOutcome::Rejected},
        {"device token is no account password", token_as_password, &account, AuthOutcome::Rejected},
        {"no credentials", std::nullopt, &account, AuthOutcome::Anonymous},
        {"nobody signed in", good_account, &signed_out, AuthOutcome::Anonymous},
        {"device token", token_as_password, &device, AuthOutcome::Accepted},
        {"device token prefix", token_prefix, &device, AuthOutcome::Rejected},
        {"account password without a service", good_account, &device, AuthOutcome::Rejected},
        {"no credentials without a service", std::nullopt, &device, AuthOutcome::Anonymous},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(check_credentials(c.credentials, *c.secrets), c.outcome) << c.what;
    }
}

// A shared prefix is not enough, and a trailing space or a different letter case makes the secrets
// differ. Two empty strings are equal: the comparison gives emptiness no special meaning.
TEST(DavCredentials, SecretsCompareWhole) {
    EXPECT_TRUE(secrets_equal("token", "token"));
    EXPECT_TRUE(secrets_equal("", ""));
    EXPECT_FALSE(secrets_equal("token", "token "));
    EXPECT_FALSE(secrets_equal("token", "tokeN"));
    EXPECT_FALSE(secrets_equal("", "x"));
}

TEST(DavFailureBackoff, NeverBelowFiveSecondsAndGrowsPerClient) {
    FailureBackoff backoff;
    const auto t0 = std::chrono::steady_clock::now();
    using std::chrono::seconds;
    const auto first = boost::asio::ip::make_address("10.0.0.1");
    // One after another, each answered before the next failure.
    auto at = t0;
    // The delay doubles from 5 seconds, and what would be 80 is cut to 60, where it stays.
    const seconds expected[] = {seconds(5), seconds(10), seconds(20), seconds(40), seconds(60), seconds(60)};
    for (const auto& delay : expected) {
        EXPECT_EQ(backoff.record_failure(first, at), delay);
        // Moving the clock on by the full delay means no earlier answer is pending, so the
        // returned wait is this failure's own delay and nothing more.
        at += delay;
    }
    // Another client starts afresh.
    EXPECT_EQ(backoff.record_failure(boost::asio::ip::make_address("10.0.0.2"), at), seconds(5));
    // Failures long ago are forgotten.
    EXPECT_EQ(backoff.record_failure(first, at + std::chrono::hours(1)), seconds(5));
}

// Guesses sent at once are answered in turn: each waits for the client's
// earlier ones, so that a hundred parallel guesses take as long as a
// hundred in a row.
TEST(DavFailureBackoff, ParallelGuessesOfOneClientAreAnsweredInTurn) {
    FailureBackoff backoff;
    const auto t0 = std::chrono::steady_clock::now();
    using std::chrono::seconds;
    const auto client = boost::asio::ip::make_address("10.0.0.3");
    // These are running sums of the delays 5, 10, 20, 40, 60 and 60: the second guess waits 5 + 10
    // = 15 seconds, the third 15 + 20 = 35. The time stays at t0 throughout, so no wait has run
    // off between calls.
    const seconds expected[] = {seconds(5), seconds(15), seconds(35), seconds(75), seconds(135), seconds(195)};
    for (const auto& wait : expected) EXPECT_EQ(backoff.record_failure(client, t0), wait);
    std::chrono::steady_clock::duration last{};
    for (int i = 0; i < 94; ++i) last = backoff.record_failure(client, t0);
    // Six guesses were made above and 94 here, a hundred in all. Each of the later ones adds the
    // capped 60 seconds, which gives 195 + 5640 = 5835 seconds.
    EXPECT_EQ(last, seconds(195 + 94 * 60));
    // Another client is not held behind it.
    EXPECT_EQ(backoff.record_failure(boost::asio::ip::make_address("10.0.0.4"), t0), seconds(5));
}

// Rotating addresses neither grow the table past its cap nor escape the
// back-off: an IPv6 client counts by its /64, and the client that failed
// least recently is the one forgotten.
TEST(DavFailureBackoff, BoundedAndKeyedByTheIPv6Network) {
    FailureBackoff backoff;
    const auto t0 = std::chrono::steady_clock::now();
    using std::chrono::seconds;
    EXPECT_EQ(backoff.record_failure(boost::asio::ip::make_address("2001:db8:7:7::1"), t0), seconds(5));
    // The same first 64 bits make this the same client, so its second failure costs 10 seconds. It
    // comes at t0 + 5 s, just when the first wait ends, so nothing is carried over.
    EXPECT_EQ(backoff.record_failure(boost::asio::ip::make_address("2001:db8:7:7:ffff::2"), t0 + seconds(5)),
              seconds(10));
    // The fourth group differs (8 instead of 7), so this is another /64 and starts at 5 seconds.
    EXPECT_EQ(backoff.record_failure(boost::asio::ip::make_address("2001:db8:7:8::1"), t0), seconds(5));

    const auto kept = boost::asio::ip::make_address("192.0.2.1");
    backoff.record_failure(kept, t0);
    for (std::uint32_t i = 0; i < FailureBackoff::kMaxClients + 100; ++i) {
        backoff.record_failure(boost::asio::ip::make_address_v4(0x0A000000U + i), t0 + seconds(1));
        // Failing again at i = 0, 1000, 2000 and so on keeps this client among the recent ones
        // while the others push older entries out.
        if (i % 1000 == 0) backoff.record_failure(kept, t0 + seconds(1));
    }
    EXPECT_EQ(backoff.size(), FailureBackoff::kMaxClients);
    // Still remembered while it keeps failing; the first IPv6 network fell out.
    EXPECT_GT(backoff.record_failure(kept, t0 + seconds(2)), seconds(5));
    // This network last failed at t0 + 5 s, a later stamp than the loop's t0 + 1 s. That it is
    // forgotten all the same shows that the order of the calls decides who is dropped, not the
    // time passed in. Had it been remembered, the wait would exceed 5 seconds.
    EXPECT_EQ(backoff.record_failure(boost::asio::ip::make_address("2001:db8:7:7::1"), t0 + seconds(2)),
              seconds(5));
}

}  // namespace
}  // namespace cloudapi::web::dav_share
