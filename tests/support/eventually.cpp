/*
 * Polls a condition until it holds or a steady-clock deadline passes, unaffected by changes of the
 * system time.
 */
#include "support/eventually.hpp"

#include <thread>

namespace cloudapi::testing {

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // With a limit of zero this is the only check.
    return done();
}

}  // namespace cloudapi::testing
