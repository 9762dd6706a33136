/*
 * Reads the process clock in whole seconds, clamping negative counts to 0 so the unsigned cast
 * cannot wrap.
 */
#include "api/aliyundrive_open/clock_seconds.hpp"

#include <chrono>

#include "util/clock.hpp"

namespace cloudapi::api::aliyundrive {

std::uint64_t unix_now() {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(clock().system_now().time_since_epoch()).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace cloudapi::api::aliyundrive
