// A 115 open-platform account against the fake platform and the fake token
// relay, with a manual clock that a driver advances whenever the task under
// test sleeps, so that waits of seconds take no time and can be measured.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "accounts/quilmar_client.hpp"
#include "storages/api115_open/cloud115_open_api.hpp"
#include "storages/api115_open/token_relay.hpp"
#include "storage/storage_test_support.hpp"
#include "support/fake_115open_platform.hpp"
#include "support/fake_account_service.hpp"
#include "settings/system_settings.hpp"
#include "kit/clock.hpp"
#include "kit/runtime.hpp"
#include "kit/task_handle.hpp"

namespace cloudapi::testing {

using cloudapi::accounts::QuilmarClient;
using cloudapi::kit::ManualClock;
using cloudapi::kit::ScopedClock;
using cloudapi::kit::Task;
using cloudapi::kit::TaskFailure;
using cloudapi::kit::TaskOutcome;
using cloudapi::kit::block_on;
using cloudapi::kit::clock;
using cloudapi::kit::main_runtime;
using cloudapi::kit::spawn_task;
using cloudapi::settings::SystemSettings;
using cloudapi::settings::update_system_settings;

// RFC 3339 text of the process clock plus `seconds`, as the platform
// gives a token's expiry.
inline std::string expiring_in(std::int64_t seconds) {
    const auto now = std::chrono::floor<std::chrono::seconds>(clock().system_now()) + std::chrono::seconds(seconds);
    const auto day = std::chrono::floor<std::chrono::days>(now);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss time{now - day};
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02ldZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                  static_cast<long>(time.seconds().count()));
    return text;
}

template <class T>
struct Driven {
    TaskOutcome<T> outcome;
    // How far the clock was moved while the task ran.
    std::chrono::milliseconds advanced{0};
};

class Open115Test : public ::testing::Test {
protected:
    Open115Test() { enable_file_logging(); }

    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = std::filesystem::path(std::getenv("TAVRIN_HOME")) /
              (std::string("open115-") + info->test_suite_name() + "-" + info->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        service.add_user("ann", "secret");
        account_client = std::make_unique<QuilmarClient>(service.settings(dir));
        account_client->set_account_user_name("ann");
        account_client->set_account_password("secret");
        storages::api115_open::set_relay_account_client(account_client.get());
        set_sync(false);
    }

    void TearDown() override {
        storages::api115_open::set_relay_account_client(nullptr);
        set_sync(false);
    }

    static void set_sync(bool on) {
        update_system_settings([on](SystemSettings& s) { s.sync_with_cloud = on; });
    }

    // An account whose token is valid for an hour.
    std::shared_ptr<storages::api115_open::Cloud115OpenAPI> make_api(bool relay = false, std::uint64_t valid_for = 3600) {
        storages::api115_open::Cloud115OpenLogin login{"access-1", relay ? "" : "refresh-1", storages::current_unix_seconds() + valid_for};
        return storages::api115_open::Cloud115OpenAPI::create("42", std::move(login), relay);
    }

    // Runs the task on the main runtime under the manual clock, moving the
    // clock to the next deadline whenever anything sleeps (never while a
    // request is in flight, however slow the machine).
    template <class T>
    Driven<T> drive(Task<T> task) {
        auto handle = spawn_task(main_runtime(), std::move(task));
        Driven<T> driven{TaskOutcome<T>(std::unexpected(TaskFailure{})), {}};
        while (!handle.is_finished()) {
            const auto before = manual.now();
            if (manual.advance_to_next_deadline()) {
                driven.advanced += std::chrono::duration_cast<std::chrono::milliseconds>(manual.now() - before);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        driven.outcome = block_on(handle.join());
        return driven;
    }

    std::filesystem::path dir;
    FakeAccountService service;
    std::unique_ptr<QuilmarClient> account_client;
    Fake115OpenPlatform platform;
    FakeTokenRelay relay{service};
    ManualClock manual;
    ScopedClock scoped_clock{manual};
};

}  // namespace cloudapi::testing
