/*
 * Accepts TCP connections and runs each as its own task, which finds out the protocol and hands
 * the stream to an HTTP/1.1 or HTTP/2 session. bind() opens the socket and fixes the caps, run()
 * loops over accepts and admits or refuses each connection, and close() stops the loop and asks
 * the open connections to end. All of them share one State: its mutex guards the connection counts
 * and the closed flag, while sockets are touched only on their own executor. After a close, run()
 * returns once the last connection task has left.
 */
#include "net/listener.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core/detect_ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <fmt/format.h>

#include "kit/logging/logging.hpp"
#include "net/address_group.hpp"
#include "net/http1_session.hpp"
#include "net/http2_session.hpp"
#include "platform/close_on_exec.hpp"
#include "kit/async_event.hpp"
#include "kit/runtime.hpp"
#include "net/log_target.hpp"

namespace cloudapi::net {

using kit::AsyncEvent;
using kit::Result;
using kit::Runtime;
using kit::Task;
using kit::VoidResult;
using kit::current_runtime;
using kit::fail;
using kit::io_error;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;

namespace {

constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Protocols in ALPN wire form, in the order the server prefers them.
constexpr unsigned char kAlpnProtocols[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// Without a common protocol the handshake goes on with no ALPN answer; alpn_chose_h2() is then
// false and the connection speaks HTTP/1.1.
int select_alpn(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* offered,
                unsigned int offered_length, void*) {
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, out_length, kAlpnProtocols, sizeof(kAlpnProtocols), offered,
                              offered_length) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
    if (endpoint.address().is_v6())
        return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
    return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

// Errors that pass by themselves: descriptors, buffers or memory run short, or a peer that left
// before it was accepted. ENFILE is the system-wide file table, no_descriptors the process's own
// limit. Any other error ends accept_loop().
bool accept_error_is_transient(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
           ec.value() == ENFILE;
}

}  // namespace

// Owned jointly by the Listener, the accept loop, the connection tasks and the posted acceptor
// close, so it outlives the Listener while any of them still runs.
struct Listener::State {
    State(Runtime& owner, TlsContext tls_context, SessionContext session)
        : runtime(owner),
          executor(owner.executor()),
          acceptor(executor),
          tls(std::move(tls_context)),
          context(std::move(session)) {}

    // The lowest stream layer of a connection, reachable from close(), and
    // whether the connection is idle. `lowest` and `closed` are only
    // touched on the connection's worker.
    struct Live {
        // Points into run_connection()'s coroutine frame; null before the stream exists and again
        // once the task leaves.
        beast::tcp_stream* lowest = nullptr;
        bool closed = false;
        ConnectionActivity activity;
    };
    struct Entry {
        std::function<void()> close;
        std::shared_ptr<Live> live;
        std::string group;
    };

    // Registers a new connection from the address group `group`; nullopt
    // once the listener is closed, or when a cap is reached and no
    // connection it counts is idle or held. At the per-address cap the
    // group's own first connection to close (see ConnectionActivity) is
    // closed to make room, at the connection cap anyone's.
    std::optional<std::uint64_t> admit(const std::shared_ptr<Live>& live, asio::any_io_executor conn_executor,
                                       std::string group) {
        std::function<void()> evict;
        std::uint64_t id = 0;
        {
            std::lock_guard lock(mutex);
            if (closed) return std::nullopt;
            // The address cap is tested first: a group at its own cap gives up one of its own
            // connections, even when the whole listener is full as well.
            const bool group_full = group_count(group) >= per_address_cap;
            if (group_full || entries.size() >= cap) {
                auto victim = first_to_close(group_full ? &group : nullptr);
                if (victim == entries.end()) {
                    note_refusal(group_full ? &group : nullptr);
                    return std::nullopt;
                }
                evict = std::move(victim->second.close);
                // The victim stops counting at once, though its task still runs. With a cap of 100
                // and 100 entries, the map goes to 99 and back to 100, while `connections` stands
                // at 101 until the victim's task ends.
                forget(victim);
            }
            id = next_id++;
            ++connections;
            // Posted because `lowest` belongs to the connection's executor. The weak pointer keeps
            // a late close from prolonging the connection's life; if the task has not yet made its
            // stream, only the flag is set and run_connection() stops on it.
            auto close = [weak = std::weak_ptr<Live>(live), conn_executor] {
                asio::post(conn_executor, [weak] {
                    auto l = weak.lock();
                    if (!l) return;
                    l->closed = true;
                    if (l->lowest) l->lowest->close();
                });
            };
            // Must come before the emplace below, which moves `group` away.
            ++per_group[group];
            entries.emplace(id, Entry{std::move(close), live, std::move(group)});
        }
        // Runs after the lock is released, so neither logging nor posting holds up other
        // connections that enter or leave.
        if (evict) {
            TV_DEBUG(kTarget, "connection cap of {} reached: the longest idle connection closes", endpoint_text(local));
            evict();
        }
        return id;
    }

    void leave(std::uint64_t id) {
        std::lock_guard lock(mutex);
        // An evicted connection has no entry any more; only its task count is left to take back.
        if (auto entry = entries.find(id); entry != entries.end()) forget(entry);
        if (--connections == 0 && closed) drained.set();
    }

    // Under `mutex`.
    std::size_t group_count(const std::string& group) const {
        auto found = per_group.find(group);
        return found == per_group.end() ? 0 : found->second;
    }

    // Under `mutex`.
    void forget(std::unordered_map<std::uint64_t, Entry>::iterator entry) {
        // Groups that fall to zero are removed, or the map would grow with every address ever
        // seen. The count goes first, since erasing the entry destroys the group string it is
        // looked up by.
        if (auto found = per_group.find(entry->second.group); found != per_group.end() && --found->second == 0)
            per_group.erase(found);
        entries.erase(entry);
    }

    // Under `mutex`: the connection (of `group` when given) to close first,
    // held ones before idle ones; none while all are busy.
    std::unordered_map<std::uint64_t, Entry>::iterator first_to_close(const std::string* group) {
        auto best = entries.end();
        std::optional<std::int64_t> best_rank;
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (group && it->second.group != *group) continue;
            // No rank means the connection is busy and may not be evicted; the lowest rank goes
            // first. This walks all entries, but only when a cap has been reached.
            auto rank = it->second.live->activity.close_rank();
            if (rank && (!best_rank || *rank < *best_rank)) {
                best = it;
                best_rank = rank;
            }
        }
        return best;
    }

    // Under `mutex`. One warning per burst of refusals.
    void note_refusal(const std::string* group) {
        auto now = std::chrono::steady_clock::now();
        // The first refusal always warns, later ones only 10 seconds or more after the last
        // warning: refusals at 0, 3 and 12 seconds log at 0 and 12.
        if (refusals++ == 0 || now - last_refusal_warning >= std::chrono::seconds(10)) {
            if (group)
                TV_WARN(kTarget, "{} connections open on {} from {}, none idle: new connections from it refused",
                        group_count(*group), endpoint_text(local), *group);
            else
                TV_WARN(kTarget, "{} connections open on {}, none idle: new connections refused", entries.size(),
                        endpoint_text(local));
            last_refusal_warning = now;
        }
    }

    Runtime& runtime;
    // One worker's executor: the acceptor is only touched there.
    asio::any_io_executor executor;
    tcp::acceptor acceptor;
    TlsContext tls;
    SessionContext context;
    // Read back from the socket by bind(), so a requested port 0 shows here as the port the system
    // chose.
    tcp::endpoint local;

    std::size_t cap = SIZE_MAX;
    std::size_t per_address_cap = SIZE_MAX;

    std::mutex mutex;
    // Set by close() or when the accept loop ends, and never cleared; from then on admit() refuses
    // everyone.
    bool closed = false;
    // Ids are not reused, so the late leave() of an evicted connection cannot remove a newer one's
    // entry.
    std::uint64_t next_id = 0;
    // Connections whose task still runs, evicted ones included.
    std::size_t connections = 0;
    // Connections not yet asked to close: what the cap counts.
    std::unordered_map<std::uint64_t, Entry> entries;
    // How many of `entries` each address group has.
    std::unordered_map<std::string, std::size_t> per_group;
    std::uint64_t refusals = 0;
    std::chrono::steady_clock::time_point last_refusal_warning;
    // Set when `closed` holds and `connections` is 0, whichever comes last; run() waits for it.
    AsyncEvent drained;
};

namespace {

// Whether the first bytes of a plain connection are the HTTP/2 preface.
// Reads only as far as needed to tell; false on a read failure too.
Task<std::optional<bool>> sniff_http2(PlainStream& stream, beast::flat_buffer& buffer) {
    while (true) {
        auto data = buffer.cdata();
        std::string_view have(static_cast<const char*>(data.data()), data.size());
        // Compares only what has arrived: "PRI" matches so far and asks for more, while "POST"
        // already differs at its second byte. Nothing is consumed, so the session finds these
        // bytes in the buffer.
        auto n = std::min(have.size(), kHttp2Preface.size());
        if (have.substr(0, n) != kHttp2Preface.substr(0, n)) co_return false;
        if (n == kHttp2Preface.size()) co_return true;
        auto [ec, read] = co_await stream.async_read_some(buffer.prepare(4096),
                                                           asio::as_tuple(asio::use_awaitable));
        // A failed or timed-out read gives no verdict, and run_connection() then ends without
        // starting a session.
        if (ec) co_return std::nullopt;
        buffer.commit(read);
    }
}

bool alpn_chose_h2(TlsStream& stream) {
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(stream.native_handle(), &protocol, &length);
    return std::string_view(reinterpret_cast<const char*>(protocol), protocol ? length : 0) == "h2";
}

template <class Stream>
Task<void> run_protocol(Stream& stream, beast::flat_buffer& buffer, bool http2, const ConnectionInfo& info,
                        const SessionContext& context) {
    // Lifts the handshake deadline, which would otherwise stay on the stream and break off a
    // long-lived session.
    beast::get_lowest_layer(stream).expires_never();
    if (http2)
        co_await run_http2_session(stream, buffer, info, context);
    else
        co_await run_http1_session(stream, buffer, info, context);
}

// Takes its arguments by value: it is spawned detached, so its own frame has to keep the state,
// socket and Live alive.
Task<void> run_connection(std::shared_ptr<Listener::State> state, tcp::socket socket,
                          std::shared_ptr<Listener::State::Live> live, std::uint64_t id) {
    ConnectionInfo info;
    boost::system::error_code ec;
    info.remote = socket.remote_endpoint(ec);
    info.local = socket.local_endpoint(ec);
    info.tls = static_cast<bool>(state->tls);
    // Shares ownership of the whole Live while pointing at its activity, so the activity stays
    // valid for as long as a request head refers to it.
    info.activity = std::shared_ptr<ConnectionActivity>(live, &live->activity);

    // Undoes admit() on every way out, exceptions included. Declared outside the try block, it
    // runs after the streams are destroyed; no wait lies between, so a posted close cannot see the
    // stale pointer.
    struct Leave {
        Listener::State& state;
        std::uint64_t id;
        std::shared_ptr<Listener::State::Live> live;
        ~Leave() {
            live->lowest = nullptr;
            state.leave(id);
        }
    } leave{*state, id, live};

    try {
        PlainStream plain(std::move(socket));
        // From here a posted close reaches the stream; one that ran earlier found null and left
        // only the flag checked next.
        live->lowest = &plain;
        if (live->closed) co_return;  // evicted or the listener closed before it started
        beast::flat_buffer buffer;
        // Set once, so sniffing or TLS detection and the handshake share this one deadline.
        plain.expires_after(state->context.limits.handshake_timeout);
        if (!state->tls) {
            auto http2 = co_await sniff_http2(plain, buffer);
            if (http2) co_await run_protocol(plain, buffer, *http2, info, state->context);
            co_return;
        }

        auto [detect_ec, is_tls] =
            co_await beast::async_detect_ssl(plain, buffer, asio::as_tuple(asio::use_awaitable));
        // A client that speaks plain text to a TLS listener is dropped without an answer.
        if (detect_ec || !is_tls) co_return;
        TlsStream tls(std::move(plain), *state->tls);
        // `plain` has been moved from, so a close must now go to the layer inside the TLS stream.
        live->lowest = &beast::get_lowest_layer(tls);
        // Detection has already read the start of the client's hello into `buffer`; the handshake
        // must be given those bytes, and `used` says how many it took.
        auto [handshake_ec, used] = co_await tls.async_handshake(
            ssl::stream_base::server, buffer.data(), asio::as_tuple(asio::use_awaitable));
        if (handshake_ec) {
            TV_DEBUG(kTarget, "tls handshake with {} failed: {}", endpoint_text(info.remote),
                     handshake_ec.message());
            co_return;
        }
        buffer.consume(used);
        co_await run_protocol(tls, buffer, alpn_chose_h2(tls), info, state->context);
    } catch (const std::exception& e) {
        // A detached task drops its exception, so this is the place where it gets logged.
        TV_ERROR(kTarget, "connection from {} failed: {}", endpoint_text(info.remote), e.what());
    }
}

Task<VoidResult> accept_loop(std::shared_ptr<Listener::State> state) {
    asio::steady_timer pause(state->executor);
    while (true) {
        // The next worker takes the connection.
        auto [ec, socket] = co_await state->acceptor.async_accept(state->runtime.executor(),
                                                                  asio::as_tuple(asio::use_awaitable));
        if (ec) {
            {
                // Closing the acceptor also makes the pending accept fail, so `closed` is checked
                // first to tell a wanted stop from a real error.
                std::lock_guard lock(state->mutex);
                if (state->closed) co_return VoidResult();
            }
            if (!accept_error_is_transient(ec))
                co_return fail(io_error(ec, "accepting on " + endpoint_text(state->local)));
            TV_WARN(kTarget, "accepting on {} paused: {}", endpoint_text(state->local), ec.message());
            // When descriptors run out the waiting connection stays queued, and an immediate retry
            // would fail again in a busy loop.
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        // Keeps child programs from inheriting the socket and holding the connection open.
        platform::set_close_on_exec(socket.native_handle());
        auto live = std::make_shared<Listener::State::Live>();
        auto conn_executor = socket.get_executor();
        boost::system::error_code remote_ec;
        const auto remote = socket.remote_endpoint(remote_ec);
        // The peer has already gone; without its address there is no group to count it in.
        if (remote_ec) {
            socket.close(ec);
            continue;
        }
        // Counted before its task starts, so close() either finds the connection among the entries
        // or admit() refuses it. Each admitted id must reach run_connection(), whose exit takes
        // the count back.
        auto id = state->admit(live, conn_executor, address_group(remote.address()));
        if (!id) {
            socket.close(ec);
            continue;
        }
        // Small writes go out without waiting for earlier ones to be acknowledged; a failure here
        // is ignored, as the connection works without it.
        socket.set_option(tcp::no_delay(true), ec);
        asio::co_spawn(conn_executor, run_connection(state, std::move(socket), std::move(live), *id),
                       asio::detached);
    }
}

}  // namespace

// The options leave TLS 1.2 and later, and clients are not asked for a certificate. The server's
// own certificate and key are not loaded here; the caller adds them to the returned context.
TlsContext make_server_tls_context() {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                         ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                         ssl::context::single_dh_use);
    context->set_verify_mode(ssl::verify_none);
    SSL_CTX_set_alpn_select_cb(context->native_handle(), select_alpn, nullptr);
    return context;
}

Result<Listener> Listener::bind(Runtime& runtime, const tcp::endpoint& endpoint, TlsContext tls,
                                Handler handler, Limits limits) {
    SessionContext session{std::move(handler), limits};
    auto state = std::make_shared<State>(runtime, std::move(tls), std::move(session));
    // Both caps are worked out once here; later changes to the descriptor limit or memory do not
    // move them.
    state->cap = connection_cap(limits);
    state->per_address_cap = connection_cap_per_address(limits);
    auto& acceptor = state->acceptor;
    std::string where = endpoint_text(endpoint);
    boost::system::error_code ec;
    if (acceptor.open(endpoint.protocol(), ec); ec) return fail(io_error(ec, "opening " + where));
    platform::set_close_on_exec(acceptor.native_handle());
    if (endpoint.address().is_v6()) {
        // Without it the IPv6 wildcard also takes the IPv4 port, and the
        // IPv4 listener of the same port cannot bind.
        if (acceptor.set_option(asio::ip::v6_only(true), ec); ec)
            return fail(io_error(ec, "opening " + where));
    }
    // Lets a restarted server bind while old connections of the port linger in TIME_WAIT; it has
    // to be set before bind().
    if (acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec)
        return fail(io_error(ec, "opening " + where));
    if (acceptor.bind(endpoint, ec); ec) return fail(io_error(ec, "binding " + where));
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec)
        return fail(io_error(ec, "listening on " + where));
    state->local = acceptor.local_endpoint(ec);
    return Listener(std::move(state));
}

tcp::endpoint Listener::local_endpoint() const { return state_->local; }

Task<VoidResult> Listener::run() {
    // The coroutine's own reference keeps the state alive even if the Listener is moved or
    // destroyed meanwhile.
    auto state = state_;
    auto result = co_await asio::co_spawn(state->executor, accept_loop(state), asio::use_awaitable);
    {
        std::lock_guard lock(state->mutex);
        state->closed = true;
        // With no connection open, no leave() will come to set the event, so it is set here.
        if (state->connections == 0) state->drained.set();
    }
    // Only a wanted stop waits for the connections; after an accept error run() returns at once
    // and open ones carry on until they end or close() is called.
    if (result) co_await state->drained.wait();
    co_return result;
}

void Listener::close() {
    std::vector<std::function<void()>> closers;
    {
        std::lock_guard lock(state_->mutex);
        // `closed` alone is not enough to return: an accept error sets it while connections are
        // still open, and those must be asked to close.
        if (state_->closed && state_->entries.empty()) return;
        state_->closed = true;
        if (state_->connections == 0) state_->drained.set();
        // Copies the closures to call them outside the lock; the entries stay until each task
        // calls leave().
        for (auto& [id, entry] : state_->entries) closers.push_back(entry.close);
    }
    asio::post(state_->executor, [state = state_] {
        boost::system::error_code ec;
        state->acceptor.close(ec);
    });
    for (auto& closer : closers) closer();
}

// The Listener lives inside this coroutine, so callers cannot reach its close() or
// local_endpoint(); those who need them use bind() and run().
Task<VoidResult> serve(tcp::endpoint endpoint, TlsContext tls, Handler handler, Limits limits) {
    auto listener = Listener::bind(current_runtime(), endpoint, std::move(tls),
                                   std::move(handler), limits);
    if (!listener) co_return fail(std::move(listener.error()));
    co_return co_await listener->run();
}

}  // namespace cloudapi::net
