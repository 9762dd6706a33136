// One listening socket serving HTTP/1.1 and HTTP/2 on every connection.
//
// The first bytes of a connection pick the session: on a TLS listener the
// TLS handshake comes first and ALPN picks "h2" or "http/1.1"; on a plain
// listener the HTTP/2 connection preface ("PRI * HTTP/2.0...") means HTTP/2
// with prior knowledge, anything else HTTP/1.1. Each connection is given a
// worker of the listener's runtime in turn and runs there whole: its reads,
// writes, handlers and HTTP/2 streams never cross threads.
#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "kit/core_error.hpp"
#include "net/http_message.hpp"
#include "net/limits.hpp"
#include "kit/task.hpp"

namespace cloudapi::kit {
class Runtime;
}  // namespace cloudapi::kit

namespace cloudapi::net {

using kit::Result;
using kit::Runtime;
using kit::Task;
using kit::VoidResult;

}

namespace cloudapi::net {

using TlsContext = std::shared_ptr<boost::asio::ssl::context>;

// A server TLS context (TLS 1.2 and later, no client certificate) that
// offers "h2" and "http/1.1" through ALPN, preferring h2. The caller loads
// the certificate chain and private key into it; listeners take it only
// from here.
TlsContext make_server_tls_context();

class Listener {
public:
    // Opens, binds and listens on `endpoint`. An IPv6 endpoint is bound with
    // IPV6_V6ONLY so that the IPv4 wildcard of the same port can be bound
    // beside it. Failure (port in use, no IPv6) is an Io error naming the
    // address. `tls` empty: a plain listener. Accepting and the connections
    // run on workers of `runtime`.
    static Result<Listener> bind(Runtime& runtime,
                                 const boost::asio::ip::tcp::endpoint& endpoint, TlsContext tls,
                                 Handler handler, Limits limits = Limits());

    // The bound address (the real port when bound to port 0).
    boost::asio::ip::tcp::endpoint local_endpoint() const;

    // Accepts connections until the socket fails (the Io error) or close()
    // is called (success). Shortage of file descriptors or memory only
    // pauses accepting.
    Task<VoidResult> run();

    // Stops accepting and closes every connection of this listener.
    // Thread-safe.
    void close();

    struct State;

private:
    explicit Listener(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// bind() on the current runtime, then run().
Task<VoidResult> serve(boost::asio::ip::tcp::endpoint endpoint, TlsContext tls, Handler handler,
                       Limits limits = Limits());

}  // namespace cloudapi::net
