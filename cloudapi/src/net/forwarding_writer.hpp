// A response writer that passes everything to another one, with two hooks
// for layers: one that sees (and may change) the response head before it
// goes out, one that learns when the response has ended.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/http_message.hpp"

namespace cloudapi::net {

using kit::Task;
using kit::VoidResult;

class ForwardingWriter : public ResponseWriter {
public:
    explicit ForwardingWriter(ResponseWriter& inner) : inner_(inner) {}

    Task<VoidResult> send_head(ResponseHead head) override;
    Task<VoidResult> write(Bytes chunk) override;
    Task<VoidResult> finish() override;
    Task<VoidResult> finish(HeaderMap trailers) override;
    Task<VoidResult> respond(ResponseHead head, Bytes body) override;
    Task<VoidResult> respond(std::uint16_t status) override;

    bool can_write_file() const override { return inner_.can_write_file(); }
    Task<VoidResult> write_file(int fd, std::uint64_t offset, std::uint64_t length) override;
    Task<VoidResult> reserve(std::size_t size) override;
    bool head_sent() const override { return inner_.head_sent(); }
    bool finished() const override { return inner_.finished(); }

protected:
    // Called once per response, before its head is passed on.
    virtual void adjust_head(ResponseHead& head) {}
    // Called once the response has ended, successfully or not.
    virtual void response_ended(const VoidResult& outcome) {}

private:
    ResponseWriter& inner_;
};

}  // namespace cloudapi::net
