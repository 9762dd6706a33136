// Object-store refusals echo the signed request (StringToSign, the
// signature, the key id, the security token): the errors of a part upload
// and of a completion, their API statuses and the log lines quote the reply
// without them and with the store's error code.
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "storages/alioss/multipart.hpp"
#include "storages/alioss/oss_client.hpp"
#include "grpc_server/error_status.hpp"
#include "http_test_support.hpp"
#include "storage/storage_test_support.hpp"
#include "support/fake_http_server.hpp"
#include "support/planted_secrets.hpp"

namespace cloudapi {

using cloudapi::http_client::HttpHeaders;
using cloudapi::http_client::get_http_client;
using cloudapi::kit::CoreError;
using cloudapi::kit::Task;
using cloudapi::kit::main_runtime;

namespace {

using testing::FakeHttpServer;
using testing::FakeResponse;

template <class T>
T run_now(Task<T> task) {
    return boost::asio::co_spawn(main_runtime().executor(), std::move(task), boost::asio::use_future).get();
}

TEST(OssRefusalSecrets, RefusalsAreQuotedWithoutTheSignedRequest) {
    testing::enable_file_logging();
    const std::string refusal =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>SignatureDoesNotMatch</Code>"
        "<Message>The request signature we calculated does not match</Message>"
        "<StringToSign>PUT\n\n\nPLANTED-STRING-TO-SIGN</StringToSign>"
        "<StringToSignBytes>50 4C 41 4E 54</StringToSignBytes>"
        "<SignatureProvided>PLANTED-SIGNATURE</SignatureProvided>"
        "<OSSAccessKeyId>PLANTED-KEY-ID</OSSAccessKeyId>"
        "<SecurityToken>PLANTED-STS-TOKEN</SecurityToken></Error>";
    FakeHttpServer store;
    store.on("*", "/*", FakeResponse::text(403, refusal, "application/xml"));
    const std::string endpoint = "http://localhost:" + std::to_string(store.port());
    const auto oss = storages::alioss::create_oss_client("PLANTED-KEY-ID", "key-secret", endpoint, "PLANTED-STS-TOKEN",
                                                    "bucket", get_http_client(true, true), get_http_client(true, true));

    std::vector<CoreError> errors;
    auto part = run_now(storages::alioss::upload_oss_part(oss, "dir/object", "upload-1", 1, "bytes"));
    ASSERT_FALSE(part);
    errors.push_back(part.error());
    auto completed = run_now(storages::alioss::complete_oss_multipart_upload(oss, "dir/object", "upload-1",
                                                                         {{1, "\"etag\""}}, HttpHeaders{}));
    ASSERT_FALSE(completed);
    errors.push_back(completed.error());
    for (const auto& error : errors) {
        const std::string status = grpc_server::error_to_status(error).message;
        for (const std::string& text : {error.display(), error.diagnostic(), status}) {
            EXPECT_EQ(testing::planted_secrets_in(text), std::vector<std::string>{}) << text;
            EXPECT_NE(text.find("SignatureDoesNotMatch"), std::string::npos) << text;
        }
    }
    EXPECT_EQ(testing::planted_secrets_in(testing::logged_text()), std::vector<std::string>{});
}

}  // namespace
}  // namespace cloudapi
