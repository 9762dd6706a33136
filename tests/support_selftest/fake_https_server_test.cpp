// The fake server's HTTPS: a client that trusts the throwaway certificate
// gets through, one that does not is refused.
#include <string>

#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>

#include "support/fake_http_server.hpp"
#include "support_selftest/client.hpp"

namespace cloudapi::testing {
namespace {

namespace ssl = boost::asio::ssl;

// Gives each test a TLS server of its own with one route. The caller's context decides which
// certificates are trusted and `host` which name the certificate must carry, so trust and naming
// can be made to fail separately.
class FakeHttpsServer : public ::testing::Test {
protected:
    FakeHttpsServer() { server_.on("GET", "/hello", FakeResponse::text(200, "over tls")); }

    // Handshakes with verification of the peer for `host`, then asks for /hello.
    Reply fetch_hello(ssl::context& context, const std::string& host) {
        boost::asio::io_context io;
        ssl::stream<boost::asio::ip::tcp::socket> stream(io, context);
        // Connects to loopback whatever `host` says: the name is only checked against the
        // certificate and put in the Host header, so "example.com" needs no lookup.
        stream.lowest_layer().connect({boost::asio::ip::address_v4::loopback(), server_.port()});
        // Without verify_peer a client accepts any certificate, and the refusal tests could not
        // fail the handshake.
        stream.set_verify_mode(ssl::verify_peer);
        stream.set_verify_callback(ssl::host_name_verification(host));
        // Throws system_error when verification fails, before any HTTP is written.
        stream.handshake(ssl::stream_base::client);
        http::request<http::string_body> request(http::verb::get, "/hello", 11);
        request.set(http::field::host, host);
        http::write(stream, request);
        boost::beast::flat_buffer buffer;
        Reply reply;
        http::read(stream, buffer, reply);
        return reply;
    }

    FakeHttpServer server_{FakeHttpServer::Options{.tls = true}};
};

TEST_F(FakeHttpsServer, TrustedCertificateCarriesRequests) {
    EXPECT_EQ(server_.base_url(), "https://127.0.0.1:" + std::to_string(server_.port()));
    ASSERT_TRUE(server_.certificate_pem().starts_with("-----BEGIN CERTIFICATE-----"));
    // One certificate has to cover both the IP address and the DNS name.
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        ssl::context context(ssl::context::tls_client);
        context.add_certificate_authority(boost::asio::buffer(server_.certificate_pem()));
        const Reply reply = fetch_hello(context, host);
        EXPECT_EQ(reply.result_int(), 200u);
        EXPECT_EQ(reply.body(), "over tls");
    }
    EXPECT_EQ(server_.requests("GET", "/hello").size(), 2u);
}

TEST_F(FakeHttpsServer, UntrustedOrMisnamedPeerIsRefused) {
    // A new context trusts no authority until one is added, so the server's certificate is unknown
    // to it.
    ssl::context untrusted(ssl::context::tls_client);
    EXPECT_THROW(fetch_hello(untrusted, "127.0.0.1"), boost::system::system_error);

    ssl::context trusted(ssl::context::tls_client);
    trusted.add_certificate_authority(boost::asio::buffer(server_.certificate_pem()));
    // Here the certificate is trusted and only the name is wrong, which isolates the host check.
    EXPECT_THROW(fetch_hello(trusted, "example.com"), boost::system::system_error);
    // Both attempts ended in the handshake, so no request reached the server.
    EXPECT_TRUE(server_.requests().empty());
}

// With a certificate per server, trusting one does not extend to another; a server without TLS has
// an empty PEM and an http address.
TEST(FakeHttpsCertificate, EachServerMakesItsOwn) {
    FakeHttpServer first(FakeHttpServer::Options{.tls = true});
    FakeHttpServer second(FakeHttpServer::Options{.tls = true});
    EXPECT_NE(first.certificate_pem(), second.certificate_pem());
    FakeHttpServer plain;
    EXPECT_EQ(plain.certificate_pem(), "");
    EXPECT_TRUE(plain.base_url().starts_with("http://127.0.0.1:"));
}

}  // namespace
}  // namespace cloudapi::testing
