// Aliyun Drive refusals that carry secrets (signed part addresses, tokens):
// the error texts, the API statuses and the warning and error lines quote
// them without the secrets and with the error codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "aliyun_test_support.hpp"
#include "grpc_server/error_status.hpp"
#include "storage/storage_test_support.hpp"
#include "support/planted_secrets.hpp"

namespace cloudapi::testing {

using cloudapi::http_client::HttpMethod;

namespace {

using nlohmann::json;

class AliyunSecrets : public AliyunTest {
protected:
    // Logging to a file starts before the test body runs, so logged_text() covers the sign-in and
    // both cases.
    AliyunSecrets() { enable_file_logging(); }
};

TEST_F(AliyunSecrets, RefusalsAreQuotedWithoutTheirSecrets) {
    // Secrets sit in a plain field and in the query of an address nested two levels down, while
    // the error code beside them has to survive the redaction.
    const json planted = {{"errorCode", "ALI-6"},
                          {"accessToken", "PLANTED-ACCESS-TOKEN"},
                          {"part_info_list",
                           {{{"upload_url", "https://oss.example/p?Signature=PLANTED-SIGNATURE"
                                            "&OSSAccessKeyId=PLANTED-KEY-ID&security-token=PLANTED-STS-TOKEN"}}}}};
    struct Case {
        const char* name;
        std::vector<FakeResponse> replies;
    };
    // A 400 ends the call on the first reply. Six 503 replies use up the retry budget and produce
    // the other error wording, so both ways of quoting a body are covered.
    const std::vector<Case> cases{
        {"refused at once", {FakeResponse::json(400, planted)}},
        {"refused after the retries", std::vector<FakeResponse>(6, FakeResponse::json(503, planted))},
    };
    auto storage = signed_in();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_.script("/adrive/v1.0/openFile/getUploadUrl", c.replies);
        auto reply = run(storage->call_api("/adrive/v1.0/openFile/getUploadUrl", HttpMethod::Post, json::object()));
        ASSERT_FALSE(reply);
        const std::string status = grpc_server::error_to_status(reply.error()).message;
        for (const std::string& text : {reply.error().display(), reply.error().diagnostic(), status}) {
            // Comparing with an empty list, rather than testing for emptiness, makes a failure
            // print what was found.
            EXPECT_EQ(planted_secrets_in(text), std::vector<std::string>{}) << text;
            EXPECT_NE(text.find("ALI-6"), std::string::npos) << text;
        }
    }
    // Checked after the loop, so the lines logged by the retries are included as well.
    EXPECT_EQ(planted_secrets_in(logged_text()), std::vector<std::string>{});
}

}  // namespace
}  // namespace cloudapi::testing
