// Plain blocking clients for the fake server's own tests: a Beast client
// that parses replies, and a raw socket that shows the bytes on the wire.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "support/fake_http_server.hpp"

namespace cloudapi::testing {

namespace http = boost::beast::http;

using Reply = http::response<http::string_body>;

// One keep-alive connection to the server.
class TestConnection {
public:
    explicit TestConnection(const FakeHttpServer& server) : socket_(io_) {
        socket_.connect({boost::asio::ip::address_v4::loopback(), server.port()});
    }

    Reply send(http::verb method, std::string_view target, std::string body = {},
               std::vector<std::pair<std::string, std::string>> headers = {}) {
        http::request<http::string_body> request(method, target, 11);
        request.set(http::field::host, "127.0.0.1");
        // insert() keeps repeated names as separate fields, where set() would replace the earlier
        // one.
        for (auto& [name, value] : headers) request.insert(name, value);
        request.body() = std::move(body);
        // Derives Content-Length from the body, so it must follow the body's assignment.
        request.prepare_payload();
        http::write(socket_, request);
        return receive(method == http::verb::head);
    }

    Reply receive(bool head = false) {
        http::response_parser<http::string_body> parser;
        parser.body_limit(boost::none);
        // A reply to HEAD may announce a Content-Length yet carries no body; without skip the read
        // would wait for bytes that never come.
        parser.skip(head);
        http::read(socket_, buffer_, parser);
        return parser.release();
    }

    boost::asio::ip::tcp::socket& socket() { return socket_; }

private:
    // Must be declared before socket_, which is constructed from it.
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
    // Kept between calls because a read may take in bytes of the next reply too.
    boost::beast::flat_buffer buffer_;
};

inline Reply fetch(const FakeHttpServer& server, http::verb method, std::string_view target,
                   std::string body = {},
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
    // Closed on return, so each fetch() counts as a connection of its own on the server.
    TestConnection connection(server);
    return connection.send(method, target, std::move(body), std::move(headers));
}

// Writes `request` as it is and returns every byte until the server closes.
inline std::string raw_exchange(const FakeHttpServer& server, std::string_view request) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::address_v4::loopback(), server.port()});
    boost::asio::write(socket, boost::asio::buffer(request));
    std::string received;
    boost::system::error_code ec;
    // Ends on EOF or a reset, and both count as the normal end here. The request must make the
    // server close, by "Connection: close" or a route that drops; on a connection kept alive this
    // would block.
    boost::asio::read(socket, boost::asio::dynamic_buffer(received), ec);
    return received;
}

}  // namespace cloudapi::testing
