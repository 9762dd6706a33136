// The reloader of pushed account-list changes after an attempt that throws:
// the next push still starts a reload.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include <boost/asio/io_context.hpp>

#include "accounts/heartbeat/user_data_reload.hpp"

namespace cloudapi::accounts::heartbeat {

using cloudapi::kit::Task;
using cloudapi::kit::VoidResult;

namespace {

TEST(UserDataReload, AThrowingAttemptDoesNotLeaveTheReloaderRunning) {
    auto attempts = std::make_shared<int>(0);
    auto reloader = std::make_shared<UserDataReloader>([attempts]() -> Task<VoidResult> {
        ++*attempts;
        if (*attempts == 1) throw std::runtime_error("restore broke");
        co_return VoidResult{};
    });
    boost::asio::io_context context;
    reloader->request(context.get_executor());
    context.run();
    ASSERT_EQ(*attempts, 1);

    context.restart();
    reloader->request(context.get_executor());
    context.run();
    EXPECT_EQ(*attempts, 2);
}

}  // namespace
}  // namespace cloudapi::accounts::heartbeat
