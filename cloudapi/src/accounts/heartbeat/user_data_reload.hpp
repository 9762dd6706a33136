// The reload of the cloud accounts after the account service pushed that
// the user's account list changed. Each reload repeats its attempt after
// 1, 2, 4 ... 2048 seconds until one succeeds. Only one reload runs at a
// time: a request while one runs schedules exactly one more after it, so
// a flood of pushed messages cannot start a flood of restores.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

#include "kit/core_error.hpp"
#include "kit/task.hpp"

namespace cloudapi::accounts::heartbeat {

using kit::Task;
using kit::VoidResult;

class UserDataReloader : public std::enable_shared_from_this<UserDataReloader> {
public:
    using Attempt = std::function<Task<VoidResult>()>;

    explicit UserDataReloader(Attempt attempt) : attempt_(std::move(attempt)) {}

    // Starts a reload on `executor`, or marks one more when one runs.
    void request(const boost::asio::any_io_executor& executor);

private:
    Task<void> run();
    Task<void> reload_until_success();

    Attempt attempt_;
    std::mutex mutex_;
    bool running_ = false;
    bool pending_ = false;
};

// One attempt as the service runs it: the restore of the saved accounts
// from the account service's list and the registry files, failing on the
// account status, user name, token, user-info and new-folder steps.
Task<VoidResult> reload_user_data_attempt();

}  // namespace cloudapi::accounts::heartbeat
