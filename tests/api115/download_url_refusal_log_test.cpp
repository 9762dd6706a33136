// A refused download-address request logs each refusal's body as a short
// redacted excerpt, however long the body.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "storages/api115/download_url.hpp"
#include "api115/web115_fixture.hpp"
#include "settings/deployment_urls.hpp"
#include "http_client/redact.hpp"
#include "storage/storage_test_support.hpp"
#include "kit/runtime.hpp"

namespace cloudapi::testing {

using cloudapi::kit::block_on;
using cloudapi::settings::DeploymentUrl;
using cloudapi::settings::ScopedDeploymentUrl;

namespace {

// The logging has to be on before the request is made, because the test then reads the log text
// back and checks it line by line.
TEST(DownloadUrl115RefusalLog, ALongRefusalIsLoggedAsAnExcerpt) {
    enable_file_logging();
    Fake115ProApi pro(web115_test_cipher());
    ScopedDeploymentUrl host(DeploymentUrl::Cloud115ProApi, pro.server().base_url());
    auto api = web115_account({"c0ffee11", "31337_A1_424242", "5ee1d0", "deadbeef"});
    auto file = web115_entry(*api, "34", "f.bin", false, std::string("pc1"));
    // The token stands before the 100000 padding characters, so cutting off the tail is not enough
    // to keep it out of the log. The redaction has to remove it.
    const std::string body = R"({"errno":990001,"access_token":"refusal-token","pad":")" + std::string(100000, 'q') +
                             R"("})";
    pro.set_script([body](const std::optional<DecipheredRequest>&) { return FakeResponse::text(500, body); });
    ASSERT_FALSE(block_on(api->get_download_url(*file)));
    std::istringstream logged(logged_text());
    std::size_t refusal_lines = 0;
    for (std::string line; std::getline(logged, line);) {
        // Lines without both the request path and " result " are passed over, so other log output
        // can't disturb the checks.
        if (line.find("/app/chrome/downurl") == std::string::npos || line.find(" result ") == std::string::npos) continue;
        ++refusal_lines;
        EXPECT_NE(line.find(http_client::reply_excerpt(body)), std::string::npos) << line.substr(0, 300);
        // Twice the limit leaves room for the line's own text around the excerpt, while a body
        // logged whole would run past 100000 characters.
        EXPECT_LT(line.size(), 2 * http_client::kReplyExcerptLimit);
        EXPECT_EQ(line.find("refusal-token"), std::string::npos);
    }
    // If nothing matched, the loop would pass without checking anything, so the count is pinned to
    // one result line for each of the three attempts.
    EXPECT_EQ(refusal_lines, 3u);
}

}  // namespace
}  // namespace cloudapi::testing
