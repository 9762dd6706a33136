// The frame of the QR sign-in streams with a stand-in provider routine: the
// items in the order the routine sent them, success only after the account
// is registered, and a failed routine or registration as a failure item.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "accounts/account_registration.hpp"
#include "accounts/registry_files.hpp"
#include "accounts/account_fixture.hpp"
#include "storages/apilocalfile.hpp"
#include "vfs/fs_ops.hpp"
#include "grpc_server/qr_sign_in.hpp"
#include "tavrin.pb.h"
#include "kit/vpath.hpp"

namespace cloudapi {

using cloudapi::accounts::QrLoginEvent;
using cloudapi::accounts::QrSignInRoutine;
using cloudapi::accounts::QuilmarClient;
using cloudapi::accounts::install_registry_saver;
using cloudapi::kit::ChannelSender;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::Result;
using cloudapi::kit::Task;
using cloudapi::kit::VPath;
using cloudapi::kit::fail;
using cloudapi::vfs::remove_api_entry;
using cloudapi::vfs::provider::cloud_api_registry;
using cloudapi::vfs::provider::lookup_cloud_api_record;
using cloudapi::vfs::provider::set_registry_saver;

namespace {

using Kind = QrLoginEvent::Kind;
using testing::AccountTest;
using testing::run;

struct Item {
    int status = -1;
    std::string message;
    bool registered_then = false;
};

class QrSignIn : public AccountTest {
protected:
    void SetUp() override {
        AccountTest::SetUp();
        auto settings = service.settings(dir);
        settings.base_url.clear();
        client = std::make_unique<QuilmarClient>(settings);
    }
    void TearDown() override {
        for (const auto& [key, record] : cloud_api_registry().entries()) {
            if (key.first != "BaseFsApi") run(remove_api_entry("/", std::string(VPath(record.dir_name->get()).file_name())));
        }
        AccountTest::TearDown();
    }

    std::shared_ptr<storages::LocalFsAPI> folder_storage() {
        std::filesystem::create_directories(dir / "scanned");
        return std::make_shared<storages::LocalFsAPI>((dir / "scanned").string());
    }

    bool registered() const {
        return cloud_api_registry().find("LocalFsAPI", (dir / "scanned").string()).has_value();
    }

    // Every item of the call's stream, each with whether the account was
    // registered when it arrived.
    std::vector<Item> stream_of(QrSignInRoutine routine) {
        auto collect = [this](QrSignInRoutine routine) -> Task<std::vector<Item>> {
            auto reply = co_await grpc_server::start_qr_sign_in(std::move(routine));
            std::vector<Item> items;
            if (!reply) co_return items;
            while (auto result = co_await reply->results.receive()) {
                auto* message = std::get_if<grpc_server::MessagePtr>(&*result);
                if (!message) continue;
                const auto& item = static_cast<const tavrin::QrCodeLoginResult&>(**message);
                items.push_back({item.status(), item.message(), registered()});
            }
            co_return items;
        };
        return run(collect(std::move(routine)));
    }

    // What the stand-in routine sends: its QR text, a status and, when it
    // signs in, its own "done".
    static std::vector<QrLoginEvent> routine_events(bool done) {
        std::vector<QrLoginEvent> events = {{Kind::QrText, "qr-text"}, {Kind::Status, "Confirm on mobile"}};
        if (done) events.push_back({Kind::Done, ""});
        return events;
    }

    static QrSignInRoutine routine_giving(Result<vfs::provider::SharedProvider> outcome) {
        return [outcome](ChannelSender<QrLoginEvent> events) -> Task<Result<vfs::provider::SharedProvider>> {
            for (auto& event : routine_events(outcome.has_value())) co_await events.send(std::move(event));
            co_return outcome;
        };
    }
};

TEST_F(QrSignIn, SuccessIsSentOnceTheAccountIsRegistered) {
    install_registry_saver(*client);
    const auto items = stream_of(routine_giving(vfs::provider::SharedProvider(folder_storage())));
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(std::pair(items[0].status, items[0].message), std::pair(1, std::string("qr-text")));
    EXPECT_EQ(std::pair(items[1].status, items[1].message), std::pair(2, std::string("Confirm on mobile")));
    EXPECT_EQ(std::pair(items[2].status, items[2].message), std::pair(3, std::string()));
    // The earlier items may arrive before or after the registration; the
    // success item never before it.
    EXPECT_TRUE(items[2].registered_then);
    EXPECT_EQ(lookup_cloud_api_record("LocalFsAPI", (dir / "scanned").string()), "/LocalFsAPI");
    EXPECT_TRUE(std::filesystem::exists(client->cloudapidata_local_path()));
}

TEST_F(QrSignIn, FailuresEndTheStreamWithTheirText) {
    struct Case {
        const char* name;
        bool routine_fails;
        std::string text;
    };
    const Case cases[] = {
        {"routine", true, "GeneralFailure qrscan error: scan failed"},
        // No saver installed: the registration's save fails after the
        // account was added, and the client hears of it.
        {"registration", false, "GeneralFailure save_cloudapi_data_to_local error password is none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_registry_saver({});
        Result<vfs::provider::SharedProvider> outcome =
            c.routine_fails ? Result<vfs::provider::SharedProvider>(fail(ErrorKind::GeneralFailure, "qrscan error: scan failed"))
                            : Result<vfs::provider::SharedProvider>(folder_storage());
        const auto items = stream_of(routine_giving(outcome));
        ASSERT_EQ(items.size(), 3u);
        EXPECT_EQ(items[2].status, 4);
        EXPECT_EQ(items[2].message, c.text);
        for (const auto& item : items) EXPECT_NE(item.status, 3);
    }
}

}  // namespace
}  // namespace cloudapi
