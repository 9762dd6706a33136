/*
 * Keeps the device known to the heartbeat server over one UDP socket and acts on the messages the
 * server sends back. The sender loop sends the access token under a sequence number and repeats it
 * until the listener loop sees that number acknowledged; only then does the wait for the next
 * interval begin. Both loops share the table of sent numbers, guarded by a mutex, and the peer
 * address that the sender records and the listener checks. Service messages are handled in tasks
 * of their own. start() must come first, because the tasks run on the socket's executor.
 */
#include "accounts/heartbeat/heartbeat_client.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>
#include <variant>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "accounts/quilmar_client.hpp"
#include "accounts/sign_in.hpp"
#include "vfs/fs/push_stream.hpp"
#include "accounts/heartbeat/heartbeat_message.hpp"
#include "kit/logging/logging.hpp"
#include "platform/close_on_exec.hpp"
#include "platform/sysinfo.hpp"
#include "kit/runtime.hpp"
#include "kit/utf8.hpp"
#include "accounts/heartbeat/log_target.hpp"

namespace cloudapi::accounts::heartbeat {

using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::VoidResult;
using kit::clock;
using kit::fail;
using kit::main_runtime;
using kit::spawn;
using platform::machine_id;
using vfs::fs::TextNotice;
using vfs::fs::broadcast_push_message;

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// How often the sender looks whether something is due, and so the usual lateness of a resend.
constexpr auto kTick = 100ms;
constexpr auto kResendAfter = 5000ms;
constexpr auto kTokenRetry = 1s;
constexpr auto kSendRetry = 2s;
constexpr auto kNoServerPause = 1s;
constexpr auto kReceiveErrorPause = 100ms;
// The type 2 push message: the device was signed out by the service.
constexpr std::uint32_t kExitDevicePush = 2;

// Time from `since` to `now`; nothing when `since` lies in the future.
SystemTime::duration elapsed(SystemTime since, SystemTime now) {
    return now > since ? now - since : SystemTime::duration::zero();
}

// Writes the number lowest byte first, as sequence_of reads it: 513 becomes 01 02 and six zero
// bytes, followed by the tail.
std::string with_sequence(std::uint64_t sequence, std::string_view tail) {
    std::string datagram(8, '\0');
    for (int i = 0; i < 8; ++i) datagram[i] = static_cast<char>((sequence >> (8 * i)) & 0xff);
    datagram.append(tail);
    return datagram;
}

}  // namespace

HeartbeatHooks service_hooks() {
    HeartbeatHooks hooks;
    hooks.access_token = []() { return get_access_token(quilmar_client()); };
    hooks.device_id = machine_id();
    hooks.sign_out = []() -> Task<void> {
        // The handler is looked up at the time of the sign-out, so one registered after these
        // hooks were built is still used.
        if (auto handler = quilmar_client().get_logout_handler()) co_await (*handler)();
    };
    hooks.reload_attempt = reload_user_data_attempt;
    return hooks;
}

// The reloader is built from hooks_, not from the moved parameter, so the class must declare
// hooks_ before reloader_.
HeartbeatClient::HeartbeatClient(HeartbeatTarget& target, HeartbeatHooks hooks)
    : target_(target),
      hooks_(std::move(hooks)),
      reloader_(std::make_shared<UserDataReloader>(hooks_.reload_attempt)) {}

VoidResult HeartbeatClient::start(const asio::any_io_executor& executor) {
    auto socket = std::make_shared<Udp::socket>(executor);
    boost::system::error_code ec;
    socket->open(Udp::v4(), ec);
    if (!ec) platform::set_close_on_exec(socket->native_handle());
    // Port 0 lets the system pick a free port.
    if (!ec) socket->bind(Udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    if (ec) return fail(ErrorKind::Io, ec.message());
    // Set only once the socket is open and bound: after a failed start the client has no socket,
    // which stop() and local_endpoint() check for. It must be set before the two loops are
    // spawned, since spawn() takes the executor from it.
    socket_ = std::move(socket);
    spawn(run_listener());
    spawn(run_sender());
    return {};
}

void HeartbeatClient::stop() {
    // Set before the cancel, so that the woken listener sees it and ends; otherwise it would take
    // the cancelled receive for a network error and listen again.
    stopped_ = true;
    if (!socket_) return;
    // The listener waits in a receive: it ends once that is cancelled.
    asio::post(socket_->get_executor(), [socket = socket_] {
        boost::system::error_code ignored;
        socket->cancel(ignored);
    });
}

std::optional<Udp::endpoint> HeartbeatClient::local_endpoint() const {
    if (!socket_) return std::nullopt;
    boost::system::error_code ec;
    auto endpoint = socket_->local_endpoint(ec);
    if (ec) return std::nullopt;
    return endpoint;
}

// Nobody awaits these tasks, so an exception would go unnoticed without this handler. It only
// logs: a loop that ended this way is not started again.
void HeartbeatClient::spawn(Task<void> task) {
    asio::co_spawn(socket_->get_executor(), std::move(task), [](std::exception_ptr error) {
        if (!error) return;
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            TV_ERROR(kTarget, "heartbeat task failed: {}", e.what());
        }
    });
}

// An entry means that the heartbeat was sent and is not yet acknowledged. The time is returned as
// a copy, so the lock is not held while the sender waits.
std::optional<SystemTime> HeartbeatClient::sent_time(std::uint64_t sequence) {
    std::lock_guard lock(sequences_mutex_);
    const auto found = sent_sequences_.find(sequence);
    if (found == sent_sequences_.end()) return std::nullopt;
    return found->second;
}

Task<Result<Udp::endpoint>> HeartbeatClient::resolve(const std::string& server) {
    // Splits at the last colon: "host:7000" gives "host" and "7000". The lookup is limited to IPv4
    // because the socket is an IPv4 one.
    const auto colon = server.rfind(':');
    if (colon == std::string::npos) co_return fail(ErrorKind::InvalidInput, "no port in " + server);
    Udp::resolver resolver(socket_->get_executor());
    boost::system::error_code ec;
    auto results = co_await resolver.async_resolve(Udp::v4(), server.substr(0, colon), server.substr(colon + 1),
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(ErrorKind::Io, ec.message());
    if (results.empty()) co_return fail(ErrorKind::Io, "no addresses to send data to");
    co_return results.begin()->endpoint();
}

Task<void> HeartbeatClient::run_sender() {
    // Holds the client alive for as long as this coroutine runs, even if other owners let go of
    // it.
    auto self = shared_from_this();
    std::uint64_t sequence = sequence_.fetch_add(1);
    for (;;) {
        if (stopped_) co_return;
        co_await clock().sleep(kTick);
        if (stopped_) co_return;
        // Three cases follow. Sent less than 5 s ago: keep waiting for the acknowledgement. Sent
        // longer ago: send the same number again. No entry: it was acknowledged or never went out,
        // so a new number is due once the interval has passed.
        const auto sent = sent_time(sequence);
        if (sent && elapsed(*sent, clock().system_now()) < kResendAfter) continue;
        const auto server = target_.server();
        if (!server) {
            co_await clock().sleep(kNoServerPause);
            continue;
        }
        if (!sent) {
            // The last heartbeat was acknowledged: the next waits for the interval.
            const std::uint64_t interval = target_.interval();
            // The interval comes from the service as any 64-bit number of seconds, and comparing
            // it converts it to the clock's finer ticks, which could overflow. With 64-bit
            // nanosecond ticks the cap is about 9.2 billion seconds.
            const auto max_seconds = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                                    SystemTime::duration::max())
                                                                    .count());
            const auto wait = std::chrono::seconds(std::min(interval, max_seconds));
            if (elapsed(last_send_time_.get(), clock().system_now()) < wait) continue;
            sequence = sequence_.fetch_add(1);
        }
        // Asked for on every send, resends included, so a repeated number can carry a newer token.
        auto token = co_await hooks_.access_token();
        if (!token) {
            TV_WARN(kTarget, "get access token error, will retry in 1 second");
            co_await clock().sleep(kTokenRetry);
            continue;
        }
        const std::string datagram = with_sequence(sequence, *token);
        auto endpoint = co_await resolve(*server);
        boost::system::error_code ec;
        if (endpoint) {
            co_await socket_->async_send_to(asio::buffer(datagram), *endpoint,
                                            asio::redirect_error(asio::use_awaitable, ec));
        }
        // Nothing is recorded for a failed send, so the interval still counts as run out and the
        // next try follows after the pause. If the number had never been sent, that try takes a
        // new one.
        if (!endpoint || ec) {
            TV_WARN(kTarget, "send heart beat message to {} error, will retry in 2 second", *server);
            co_await clock().sleep(kSendRetry);
            continue;
        }
        const auto now = clock().system_now();
        // Recorded only after a successful send: the time starts the next interval, the peer is
        // the one sender whose datagrams are accepted, and the entry marks the number as
        // unacknowledged. A resend overwrites the entry's time and so gets a full 5 s again.
        set_heartbeat_time(now);
        peer_.set(*endpoint);
        {
            std::lock_guard lock(sequences_mutex_);
            sent_sequences_.insert_or_assign(sequence, now);
        }
        TV_DEBUG(kTarget, "sending heartbeat sequence {}", sequence);
    }
}

Task<void> HeartbeatClient::run_listener() {
    auto self = shared_from_this();
    for (;;) {
        if (stopped_) co_return;
        Udp::endpoint source;
        boost::system::error_code ec;
        const std::size_t length = co_await socket_->async_receive_from(
            asio::buffer(buffer_), source, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (stopped_) co_return;
            // A receive error (an ICMP refusal of an earlier send, say) must
            // not end the heartbeat's only ear.
            co_await clock().sleep(kReceiveErrorPause);
            continue;
        }
        // Runs to its end before the next receive reuses the buffer; what outlives the call is
        // copied out of it.
        take_datagram(length, source);
    }
}

void HeartbeatClient::take_datagram(std::size_t length, const Udp::endpoint& source) {
    TV_TRACE(kTarget, "udp listener received {} bytes from {}", length, source.address().to_string());
    auto datagram = read_datagram(std::span<const std::uint8_t>(buffer_.data(), length), source, peer_.get());
    if (!datagram) return;
    if (datagram->acknowledgement()) {
        std::lock_guard lock(sequences_mutex_);
        // Removing the entry is what lets the sender go on to the next number. An unknown number
        // removes nothing.
        sent_sequences_.erase(datagram->sequence);
        return;
    }
    {
        std::lock_guard lock(sequences_mutex_);
        if (!received_messages_.first_time(datagram->sequence, clock().system_now())) return;
    }
    // A task of its own, so that a slow sign-out does not keep the listener from receiving
    // acknowledgements.
    spawn(handle_message(std::move(datagram->payload), source, datagram->sequence));
}

Task<void> HeartbeatClient::handle_message(std::string payload, Udp::endpoint source, std::uint64_t sequence) {
    auto self = shared_from_this();
    // The answer repeats the message's own number, followed by the device id. It goes out before
    // the text is parsed, so a message that cannot be read is acknowledged as well, and a failed
    // send does not stop the handling.
    const std::string acknowledgement = with_sequence(sequence, hooks_.device_id);
    boost::system::error_code ignored;
    co_await socket_->async_send_to(asio::buffer(acknowledgement), source,
                                    asio::redirect_error(asio::use_awaitable, ignored));
    TV_DEBUG(kTarget, "handle udp message: {}", payload);
    auto message = parse_heartbeat_message(payload);
    if (!message) co_return;
    if (const auto* response = std::get_if<HeartBeatResponse>(&*message)) {
        // Without a server the message says nothing, its interval included.
        if (!response->heart_beat_server) co_return;
        // Compared first, so that a message repeating the current values neither logs nor touches
        // the target.
        if (target_.interval() != response->heart_beat_interval) {
            TV_INFO(kTarget, "heart beat interval updated: {}", response->heart_beat_interval);
            target_.set_heartbeat_interval(response->heart_beat_interval);
        }
        if (target_.server() != response->heart_beat_server) {
            TV_INFO(kTarget, "server addr updated: {}", *response->heart_beat_server);
            target_.set_heartbeat_server(*response->heart_beat_server);
        }
    } else if (const auto* exit = std::get_if<ExitDevice>(&*message)) {
        TV_INFO(kTarget, "device exit: {}", exit->reason.value_or("unknown"));
        // Sent before the sign-out, so the notice does not depend on how that ends. A missing
        // reason is logged as "unknown" but sent as an empty text.
        broadcast_push_message(TextNotice{kExitDevicePush, exit->reason.value_or("")});
        if (hooks_.sign_out) co_await hooks_.sign_out();
    } else if (std::holds_alternative<UserDataUpdated>(*message)) {
        reloader_->request(socket_->get_executor());
    }
}

// Built on the first call, whichever function makes it, and shared from then on. It lives in a
// shared_ptr because the loops call shared_from_this().
HeartbeatClient& heartbeat_client() {
    static const auto client = std::make_shared<HeartbeatClient>(heartbeat_target(), service_hooks());
    return *client;
}

// A failure is only logged, and the process goes on without a heartbeat.
void start_heartbeat_client() {
    auto started = heartbeat_client().start(main_runtime().executor());
    if (!started) TV_ERROR("cloudapi::globalvars", "failed to start heartbeat client: {}", started.error().diagnostic());
}

void stop_heartbeat() { heartbeat_client().stop(); }

// Sets the last send time to the clock's epoch, so any ordinary interval has long passed and the
// sender's next check finds a heartbeat due. One still awaiting its acknowledgement keeps its 5 s
// resend rhythm.
void reset_heartbeat_time() { heartbeat_client().set_heartbeat_time(SystemTime{}); }

}  // namespace cloudapi::accounts::heartbeat
