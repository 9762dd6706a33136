// What every protocol session of a connection shares: the stream types, the
// connection's addresses and the handler with its limits.
#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "net/connection_activity.hpp"
#include "net/http_message.hpp"
#include "net/limits.hpp"

namespace cloudapi::net {

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::asio::ssl::stream<boost::beast::tcp_stream>;

struct SessionContext {
    Handler handler;
    Limits limits;
};

struct ConnectionInfo {
    boost::asio::ip::tcp::endpoint remote;
    boost::asio::ip::tcp::endpoint local;
    bool tls = false;
    // Where the sessions tell the listener whether the connection is idle;
    // absent for a session run on its own.
    std::shared_ptr<ConnectionActivity> activity;
};

}  // namespace cloudapi::net
