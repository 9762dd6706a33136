// A QR sign-in whose client has gone: the routine is stopped while it still
// polls, and no account is added; the stream's texts are redacted.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "accounts/account_fixture.hpp"
#include "storages/apilocalfile.hpp"
#include "vfs/provider/cloud_api_registry.hpp"
#include "grpc_server/qr_sign_in.hpp"
#include "tavrin.pb.h"
#include "kit/clock.hpp"

namespace cloudapi {

using cloudapi::accounts::QrLoginEvent;
using cloudapi::accounts::QrSignInRoutine;
using cloudapi::kit::ChannelSender;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::Result;
using cloudapi::kit::Task;
using cloudapi::kit::clock;
using cloudapi::kit::fail;
using cloudapi::vfs::provider::cloud_api_registry;

namespace {

using Kind = QrLoginEvent::Kind;
using testing::AccountTest;
using testing::run;

// What the stand-in routine did: how often it polled, and whether its frame
// has gone (ended or stopped).
struct Polling {
    std::atomic<int> polls{0};
    std::atomic<bool> gone{false};
};

struct GoneOnExit {
    std::shared_ptr<Polling> polling;
    ~GoneOnExit() { polling->gone = true; }
};

class QrClientGone : public AccountTest {
protected:
    std::filesystem::path scanned() const { return dir / "scanned-gone"; }

    // Sends its QR text, then polls every 50 ms; confirmed after 100 polls
    // (5 s), it gives a storage to add.
    QrSignInRoutine polling_routine(std::shared_ptr<Polling> polling) {
        std::filesystem::create_directories(scanned());
        const std::string folder = scanned().string();
        return [polling, folder](ChannelSender<QrLoginEvent> events) -> Task<Result<vfs::provider::SharedProvider>> {
            GoneOnExit guard{polling};
            QrLoginEvent shown{Kind::QrText, "qr-text"};
            co_await events.send(std::move(shown));
            while (++polling->polls < 100) co_await clock().sleep(std::chrono::milliseconds(50));
            co_return vfs::provider::SharedProvider(std::make_shared<storages::LocalFsAPI>(folder));
        };
    }
};

TEST_F(QrClientGone, TheSignInStopsAndAddsNothing) {
    auto polling = std::make_shared<Polling>();
    // Reads the first item, then drops the reply stream: the client has gone.
    auto first_item_then_leave = [](QrSignInRoutine routine) -> Task<int> {
        auto reply = co_await grpc_server::start_qr_sign_in(std::move(routine));
        if (!reply) co_return -1;
        auto first = co_await reply->results.receive();
        auto* message = first ? std::get_if<grpc_server::MessagePtr>(&*first) : nullptr;
        co_return message ? static_cast<const tavrin::QrCodeLoginResult&>(**message).status() : -1;
    };
    EXPECT_EQ(run(first_item_then_leave(polling_routine(polling))), 1);
    // Stopped within one check interval; the routine alone would run 5 s.
    for (int i = 0; i < 400 && !polling->gone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(polling->gone);
    EXPECT_LT(polling->polls.load(), 100);
    const int polls_when_stopped = polling->polls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(polling->polls.load(), polls_when_stopped);
    EXPECT_FALSE(cloud_api_registry().find("LocalFsAPI", scanned().string()).has_value());
}

TEST_F(QrClientGone, StreamTextsAreRedacted) {
    QrSignInRoutine routine = [](ChannelSender<QrLoginEvent> events) -> Task<Result<vfs::provider::SharedProvider>> {
        QrLoginEvent status{Kind::Status, R"(reply {"errorCode":"E-5","auth_code":"PLANTED-AUTH-CODE"})"};
        co_await events.send(std::move(status));
        co_return fail(ErrorKind::GeneralFailure, "session reply accessToken=PLANTED-ACCESS-TOKEN res_code=-9");
    };
    auto collect = [](QrSignInRoutine routine) -> Task<std::vector<std::string>> {
        auto reply = co_await grpc_server::start_qr_sign_in(std::move(routine));
        std::vector<std::string> messages;
        if (!reply) co_return messages;
        while (auto result = co_await reply->results.receive()) {
            if (auto* message = std::get_if<grpc_server::MessagePtr>(&*result)) {
                messages.push_back(static_cast<const tavrin::QrCodeLoginResult&>(**message).message());
            }
        }
        co_return messages;
    };
    const auto messages = run(collect(std::move(routine)));
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], R"(reply {"errorCode":"E-5","auth_code":"<redacted>"})");
    EXPECT_EQ(messages[1], "GeneralFailure session reply accessToken=<redacted> res_code=-9");
}

}  // namespace
}  // namespace cloudapi
