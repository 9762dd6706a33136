// Waiting in tests for work that finishes on other threads.
#pragma once

#include <chrono>
#include <functional>

namespace cloudapi::testing {

// Whether `done` holds within `limit`, asked again every 10 ms (a last time
// at the limit).
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace cloudapi::testing
