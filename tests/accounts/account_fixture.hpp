// A client of a fake account service with its files in a fresh folder, and
// a clean registry of storages after every test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "accounts/quilmar_client.hpp"
#include "vfs/provider/cloud_api_registry.hpp"
#include "storage/storage_test_support.hpp"
#include "support/fake_account_service.hpp"
#include "kit/runtime.hpp"

namespace cloudapi::testing {

using cloudapi::accounts::QuilmarClient;
using cloudapi::kit::Task;
using cloudapi::kit::block_on;
using cloudapi::vfs::provider::clear_cloud_api_registry;
using cloudapi::vfs::provider::set_registry_saver;

template <class T>
T run(Task<T> task) {
    return block_on(std::move(task));
}

class AccountTest : public ::testing::Test {
protected:
    AccountTest() { enable_file_logging(); }

    void SetUp() override {
        // Suite and test name make the folder unique per test: suite S with test T gives
        // accounts-S-T. TAVRIN_HOME must be set, since a path cannot be built from the null that
        // getenv would return.
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = std::filesystem::path(std::getenv("TAVRIN_HOME")) /
              (std::string("accounts-") + info->test_suite_name() + "-" + info->name());
        // Files left by an earlier run would otherwise be there when the client starts.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        service.add_user("ann", "pässwörd");
        client = std::make_unique<QuilmarClient>(service.settings(dir));
    }

    void TearDown() override {
        // Registry and saver are not members, so they would outlive this fixture and reach the
        // next test.
        clear_cloud_api_registry();
        set_registry_saver({});
    }

    // The defaults match the account that SetUp adds; pass another password to get a mismatch.
    void sign_in_locally(const std::string& name = "ann", const std::string& password = "pässwörd") {
        client->set_account_user_name(name);
        client->set_account_password(password);
    }

    std::filesystem::path dir;
    FakeAccountService service;
    // Declared after the service, so it is destroyed first.
    std::unique_ptr<QuilmarClient> client;
};

}  // namespace cloudapi::testing
