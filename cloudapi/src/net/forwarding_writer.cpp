/*
 * Relays calls to the wrapped writer and runs two hooks around them: the head is adjusted before
 * it is moved on, and the end is reported once the inner call has returned. The wrapped writer is
 * held by reference, so it must outlive this one.
 */
#include "net/forwarding_writer.hpp"

#include <utility>

namespace cloudapi::net {

using kit::Task;
using kit::VoidResult;

Task<VoidResult> ForwardingWriter::send_head(ResponseHead head) {
    adjust_head(head);
    co_return co_await inner_.send_head(std::move(head));
}

Task<VoidResult> ForwardingWriter::write(Bytes chunk) {
    co_return co_await inner_.write(std::move(chunk));
}

Task<VoidResult> ForwardingWriter::write_file(int fd, std::uint64_t offset, std::uint64_t length) {
    co_return co_await inner_.write_file(fd, offset, length);
}

Task<VoidResult> ForwardingWriter::reserve(std::size_t size) {
    co_return co_await inner_.reserve(size);
}

Task<VoidResult> ForwardingWriter::finish() {
    auto outcome = co_await inner_.finish();
    response_ended(outcome);
    co_return outcome;
}

Task<VoidResult> ForwardingWriter::finish(HeaderMap trailers) {
    auto outcome = co_await inner_.finish(std::move(trailers));
    response_ended(outcome);
    co_return outcome;
}

Task<VoidResult> ForwardingWriter::respond(ResponseHead head, Bytes body) {
    adjust_head(head);
    auto outcome = co_await inner_.respond(std::move(head), std::move(body));
    response_ended(outcome);
    co_return outcome;
}

Task<VoidResult> ForwardingWriter::respond(std::uint16_t status) {
    ResponseHead head;
    head.status = status;
    Bytes empty;
    // Goes through the two-argument respond rather than the short form of inner_, so that the
    // hooks see a bare status response too.
    co_return co_await respond(std::move(head), std::move(empty));
}

}  // namespace cloudapi::net
