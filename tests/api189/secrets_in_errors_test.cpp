// Replies of 189 Cloud that do not read and carry secrets (the renewed
// session, the QR sign-in's tokens, signed slice addresses): the error
// texts, the API statuses, the QR stream messages and the log lines quote
// them without the secrets and with the error codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storages/api189/qr_login.hpp"
#include "api189/account_fixture.hpp"
#include "grpc_server/error_status.hpp"
#include "grpc_server/qr_sign_in.hpp"
#include "storage/storage_test_support.hpp"
#include "support/planted_secrets.hpp"
#include "tavrin.pb.h"
#include "kit/runtime.hpp"

namespace cloudapi::testing {

using cloudapi::accounts::QrLoginEvent;
using cloudapi::accounts::QrSignInRoutine;
using cloudapi::kit::ChannelSender;
using cloudapi::kit::CoreError;
using cloudapi::kit::Result;
using cloudapi::kit::Task;
using cloudapi::kit::block_on;
using cloudapi::kit::fail;

namespace {

// Plants marked secret values in replies the account code cannot use, then drives a real call into
// each reply and inspects what comes out. The download and upload cases pass their error to
// expect_quoted_cleanly, which renders it in three forms; the QR case reads the messages of the
// sign-in stream instead. All three end by searching the log, which works because the constructor
// turns file logging on before a test body runs. Every reply also carries a service code that has
// to survive, so dropping the whole reply text would not pass.
class Cloud189Secrets : public Cloud189Account {
protected:
    Cloud189Secrets() { enable_file_logging(); }

    // The texts of a failure that leave the process.
    static void expect_quoted_cleanly(const CoreError& error, const std::string& code) {
        const std::string status = grpc_server::error_to_status(error).message;
        // The planted values must be absent and the code present in each form. Without the second
        // check an empty text would pass.
        for (const std::string& text : {error.display(), error.diagnostic(), status}) {
            EXPECT_EQ(planted_secrets_in(text), std::vector<std::string>{}) << text;
            EXPECT_NE(text.find(code), std::string::npos) << text;
        }
    }
};

TEST_F(Cloud189Secrets, AnUnreadableRenewalReply) {
    // With the sessions expired, the download call below has to renew first and so meets the
    // planted reply. The XML breaks off inside sessionSecret, so it has no closing tags and cannot
    // be parsed.
    fake_.expire_sessions();
    fake_.server().on("GET", "/getSessionForPC.action",
                      FakeResponse::text(200, "<userSession><res_code>RENEW-7</res_code><sessionKey>PLANTED-SESSION-KEY"
                                              "</sessionKey><sessionSecret>PLANTED-SESSION-SECRET"));
    auto link = block_on(api_->get_download_url(*entry("5001", "a.bin", true, 5)));
    ASSERT_FALSE(link);
    expect_quoted_cleanly(link.error(), "RENEW-7");
    EXPECT_EQ(planted_secrets_in(logged_text()), std::vector<std::string>{});
}

TEST_F(Cloud189Secrets, AnUnreadableSliceAddressReply) {
    // The status is 200, so the failure has to come from reading the body, not from the HTTP
    // layer.
    fake_.server().on("GET", "/person/getMultiUploadUrls",
                      FakeResponse::json(200, {{"errorCode", "UPLOAD-3"},
                                               {"uploadUrls",
                                                {{"partNumber_1",
                                                  {{"requestURL", "https://up.example/s?Signature=PLANTED-SIGNATURE"
                                                                  "&AccessKeyId=PLANTED-KEY-ID"},
                                                   {"requestHeader", "SessionKey=PLANTED-SESSION-KEY"}}}}}}));
    // 1000 bytes fit in a single slice, which is why the reply names partNumber_1 alone.
    auto file = written_file(root(), "planted.bin", pattern_bytes(1000));
    auto uploaded = block_on(api_->upload(file, 0, true, *upload_task(file)));
    ASSERT_FALSE(uploaded);
    expect_quoted_cleanly(uploaded.error(), "UPLOAD-3");
    EXPECT_EQ(planted_secrets_in(logged_text()), std::vector<std::string>{});
}

TEST_F(Cloud189Secrets, AnUnreadableQrSessionReplyInTheStream) {
    fake_.server().on("GET", "/getSessionForPC.action",
                      FakeResponse::json(200, {{"res_code", "QR-9"},
                                               {"accessToken", "PLANTED-ACCESS-TOKEN"},
                                               {"refreshToken", "PLANTED-REFRESH-TOKEN"},
                                               {"sessionKey", "PLANTED-SESSION-KEY"},
                                               {"sessionSecret", "PLANTED-SESSION-SECRET"}}));
    const storages::api189::Cloud189Hosts hosts = fake_.hosts();
    // The captured hosts live in the lambda object, not in the coroutine frame, so the routine has
    // to stay alive while its task runs.
    QrSignInRoutine routine = [hosts](ChannelSender<QrLoginEvent> events)
        -> Task<Result<vfs::provider::SharedProvider>> {
        auto signed_in = co_await storages::api189::qrcode_login_189(hosts, std::move(events));
        if (!signed_in) co_return fail(std::move(signed_in.error()));
        co_return vfs::provider::SharedProvider(std::move(*signed_in));
    };
    // This coroutine captures nothing and takes the routine by value, so its frame owns what it
    // uses.
    auto collect = [](QrSignInRoutine routine) -> Task<std::vector<std::string>> {
        auto reply = co_await grpc_server::start_qr_sign_in(std::move(routine));
        std::vector<std::string> messages;
        // A sign-in that does not start gives an empty list, which the ASSERT_FALSE after the run
        // reports.
        if (!reply) co_return messages;
        // Reads until receive() yields nothing, the end of the stream. Items that hold no message
        // are skipped.
        while (auto result = co_await reply->results.receive()) {
            if (auto* message = std::get_if<grpc_server::MessagePtr>(&*result)) {
                messages.push_back(static_cast<const tavrin::QrCodeLoginResult&>(**message).message());
            }
        }
        co_return messages;
    };
    const auto messages = block_on(collect(std::move(routine)));
    ASSERT_FALSE(messages.empty());
    // The failure arrives as the last message, after whatever the sign-in sent before it.
    EXPECT_NE(messages.back().find("QR-9"), std::string::npos) << messages.back();
    for (const auto& message : messages) EXPECT_EQ(planted_secrets_in(message), std::vector<std::string>{}) << message;
    EXPECT_EQ(planted_secrets_in(logged_text()), std::vector<std::string>{});
}

}  // namespace
}  // namespace cloudapi::testing
