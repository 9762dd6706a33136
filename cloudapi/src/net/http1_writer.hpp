// The response writer of an HTTP/1.1 connection: writes the head and the
// body straight to the stream, framed by Content-Length when the handler
// gives one, else by chunked encoding (HTTP/1.1) or by closing the
// connection (HTTP/1.0). On a plain connection file ranges go out with
// sendfile(2).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "net/connection.hpp"
#include "net/http_message.hpp"

namespace cloudapi::net {

using kit::CoreError;
using kit::Result;
using kit::Task;
using kit::VoidResult;

template <class Stream>
class Http1Writer final : public ResponseWriter {
public:
    // `keep_alive`: whether the request allows another one after it.
    Http1Writer(Stream& stream, std::string method, HttpVersion version, bool keep_alive);

    Task<VoidResult> send_head(ResponseHead head) override;
    Task<VoidResult> write(Bytes chunk) override;
    Task<VoidResult> finish() override;
    Task<VoidResult> finish(HeaderMap trailers) override;
    Task<VoidResult> respond(ResponseHead head, Bytes body) override;
    Task<VoidResult> respond(std::uint16_t status) override;
    // Plain connections only: a TLS stream must encrypt every byte itself.
    bool can_write_file() const override;
    Task<VoidResult> write_file(int fd, std::uint64_t offset, std::uint64_t length) override;
    Task<VoidResult> respond_file(ResponseHead head, int fd, std::uint64_t offset,
                                  std::uint64_t length) override;
    bool head_sent() const override { return head_sent_; }
    bool finished() const override { return finished_; }

    // True when the response went out whole and the connection may carry
    // the next request.
    bool reusable() const { return finished_ && !broken_ && keep_alive_; }
    // The connection closes after this response; said in the head
    // ("Connection: close") when it has not gone out yet.
    void close_after() { keep_alive_ = false; }
    // The interim "100 Continue", once, and only before the head.
    Task<VoidResult> send_continue();
    bool continue_sent() const { return continue_sent_; }

private:
    // Checks the head, picks the body framing and gives the wire form.
    Result<std::string> prepare_head(ResponseHead& head);
    Task<VoidResult> write_out(std::string_view first, std::string_view second = {});
    Task<VoidResult> end_body(const HeaderMap* trailers);
    // Checks a body write of `size` bytes against the state and the framing
    // and counts it; false when the bytes are to be dropped (no body).
    Result<bool> admit_body(std::uint64_t size);
    std::unexpected<CoreError> usage_error(std::string message);

    Stream& stream_;
    std::string method_;
    HttpVersion version_;
    bool keep_alive_;
    bool head_sent_ = false;
    bool continue_sent_ = false;
    bool finished_ = false;
    // A write failed or the body did not match its framing: the connection
    // cannot carry another response.
    bool broken_ = false;
    bool no_body_ = false;
    bool chunked_ = false;
    std::optional<std::uint64_t> declared_length_;
    std::uint64_t written_ = 0;
};

extern template class Http1Writer<PlainStream>;
extern template class Http1Writer<TlsStream>;

}  // namespace cloudapi::net
