// The UDP heartbeat with the account service. One socket, bound to any
// local IPv4 address, serves both directions: the sender sends numbered
// datagrams carrying the account's access token to the heartbeat server
// the account status names, one at a time, again every 5 s until the
// service acknowledges it, and a new one once the interval has passed; the
// listener takes the acknowledgements and the service's own numbered
// messages, drops repeats, and hands each new message to a task that
// acknowledges it and acts on it.
//
// Datagrams are taken only from the address the last heartbeat went to:
// anyone else on the network could otherwise move the heartbeat (and the
// access token with it), sign the device out or start reloads.
//
// Every task of a client runs on the socket's executor, one at a time.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "accounts/heartbeat_target.hpp"
#include "accounts/heartbeat/datagram_checks.hpp"
#include "kit/core_error.hpp"
#include "accounts/heartbeat/user_data_reload.hpp"
#include "kit/cell.hpp"
#include "kit/clock.hpp"
#include "kit/task.hpp"

namespace cloudapi::accounts::heartbeat {

using kit::Cell;
using kit::Result;
using kit::Task;
using kit::VoidResult;

// Drawn once before the first heartbeat: the first number sent is 2^63.
inline constexpr std::uint64_t kInitialSequence = 0x7fffffffffffffffULL;

// What the heartbeat takes from the rest of the service.
struct HeartbeatHooks {
    // The account-service access token (renewed when about to expire).
    std::function<Task<Result<std::string>>()> access_token;
    // Sent after the sequence number of every acknowledgement.
    std::string device_id;
    // Signs the device out when the service says so; awaited. May be empty.
    std::function<Task<void>()> sign_out;
    // One attempt of the account reload (see UserDataReloader).
    UserDataReloader::Attempt reload_attempt;
};

// The hooks of the process: its account-service client and machine id.
HeartbeatHooks service_hooks();

class HeartbeatClient : public std::enable_shared_from_this<HeartbeatClient> {
public:
    HeartbeatClient(HeartbeatTarget& target, HeartbeatHooks hooks);

    // Binds the socket to "0.0.0.0:0" on `executor`, then starts the
    // listener and the sender there. Io when the socket cannot be bound.
    VoidResult start(const boost::asio::any_io_executor& executor);
    // Both loops end: the sender at its next tick, the listener at once.
    void stop();
    bool is_stopped() const { return stopped_; }

    // Time of the last heartbeat sent; the epoch lets the next one go out
    // without waiting for the interval.
    void set_heartbeat_time(SystemTime time) { last_send_time_.set(time); }
    SystemTime heartbeat_time() const { return last_send_time_.get(); }

    // The socket's local address once started.
    std::optional<Udp::endpoint> local_endpoint() const;

private:
    Task<void> run_sender();
    Task<void> run_listener();
    Task<void> handle_message(std::string payload, Udp::endpoint source, std::uint64_t sequence);
    Task<Result<Udp::endpoint>> resolve(const std::string& server);
    void take_datagram(std::size_t length, const Udp::endpoint& source);
    std::optional<SystemTime> sent_time(std::uint64_t sequence);
    void spawn(Task<void> task);

    HeartbeatTarget& target_;
    HeartbeatHooks hooks_;
    std::shared_ptr<UserDataReloader> reloader_;
    std::shared_ptr<Udp::socket> socket_;
    std::array<std::uint8_t, kMaxDatagram + 1> buffer_{};
    std::atomic<std::uint64_t> sequence_{kInitialSequence};
    std::atomic<bool> stopped_{false};
    Cell<SystemTime> last_send_time_{SystemTime{}};
    // Where the last heartbeat went: the only address datagrams are taken from.
    Cell<std::optional<Udp::endpoint>> peer_;
    std::mutex sequences_mutex_;
    std::map<std::uint64_t, SystemTime> sent_sequences_;
    SeenMessages received_messages_;
};

// The process's heartbeat, on the main runtime.
HeartbeatClient& heartbeat_client();

// Start-up: binds the socket and starts the loops; a failure is logged
// ("failed to start heartbeat client: ...") and never fails the start.
void start_heartbeat_client();
// Shutdown: stops both loops.
void stop_heartbeat();
// The epoch: the next heartbeat goes out at once (after a sign-in).
void reset_heartbeat_time();

}  // namespace cloudapi::accounts::heartbeat
