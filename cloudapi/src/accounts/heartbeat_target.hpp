// Where and how often the heartbeat client sends its datagrams, as the
// account status names them. The writers take the write lock only when the
// value changes, so the frequent readers are not held up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kit/cell.hpp"

namespace cloudapi::accounts {

using kit::Cell;

class HeartbeatTarget {
public:
    std::optional<std::string> server() const { return server_.get(); }
    std::uint64_t interval() const { return interval_.get(); }

    // Store the value unless it equals the stored one.
    void set_heartbeat_server(const std::string& server);
    void set_heartbeat_interval(std::uint64_t interval);
    void clear_heartbeat_server() { server_.set(std::nullopt); }

private:
    Cell<std::optional<std::string>> server_;
    Cell<std::uint64_t> interval_{0};
};

// The process's heartbeat target.
HeartbeatTarget& heartbeat_target();

}  // namespace cloudapi::accounts
