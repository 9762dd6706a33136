#include "fuzz/support/fuzz_support.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace tavrin::fuzz {

namespace asio = boost::asio;
using cloudapi::kit::Result;
using cloudapi::kit::Task;
using cloudapi::kit::VoidResult;

void run_to_end(const std::function<Task<void>()>& make) {
    asio::io_context context;
    std::exception_ptr failure;
    // The completion handler runs inside run(), so the exception is parked in a local and rethrown
    // only after all other work on the context has ended.
    asio::co_spawn(context, make(), [&failure](std::exception_ptr e) { failure = e; });
    context.run();
    if (failure) std::rethrow_exception(failure);
}

std::uint8_t InputReader::byte() {
    if (rest_.empty()) return 0;
    auto value = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return value;
}

std::uint64_t InputReader::u64() {
    std::uint64_t value = 0;
    // The first byte lands lowest: input 01 02 and nothing more gives 0x0201, or 513.
    for (int i = 0; i < 8; ++i) value |= std::uint64_t{byte()} << (8 * i);
    return value;
}

std::vector<std::string> split_into_chunks(std::string_view bytes, std::uint8_t seed) {
    std::vector<std::string> chunks;
    // A small linear congruential sequence: cheap, and the same seed always
    // gives the same split.
    std::uint32_t state = seed;
    while (!bytes.empty()) {
        state = state * 1103515245u + 12345u;
        // Seed 0 makes the state 12345, whose upper half is 0, so the first piece is 1 byte; the
        // next is 221. The size is never 0, so the loop ends.
        std::size_t size = 1 + ((state >> 16) % 256);
        if (size > bytes.size()) size = bytes.size();
        chunks.emplace_back(bytes.substr(0, size));
        bytes.remove_prefix(size);
    }
    return chunks;
}

Task<Result<std::optional<net::Bytes>>> ChunkedBody::read() {
    // An empty optional marks the end of the body, and further reads repeat it.
    if (next_ == chunks_.size()) co_return std::optional<net::Bytes>();
    co_return std::optional<net::Bytes>(std::move(chunks_[next_++]));
}

Task<VoidResult> DiscardingWriter::send_head(net::ResponseHead) {
    head_sent_ = true;
    co_return VoidResult();
}

Task<VoidResult> DiscardingWriter::write(net::Bytes) { co_return VoidResult(); }

Task<VoidResult> DiscardingWriter::finish() {
    finished_ = true;
    co_return VoidResult();
}

Task<VoidResult> DiscardingWriter::finish(net::HeaderMap) {
    finished_ = true;
    co_return VoidResult();
}

Task<VoidResult> DiscardingWriter::respond(net::ResponseHead, net::Bytes) {
    head_sent_ = true;
    finished_ = true;
    co_return VoidResult();
}

Task<VoidResult> DiscardingWriter::respond(std::uint16_t) {
    head_sent_ = true;
    finished_ = true;
    co_return VoidResult();
}

net::Handler reading_handler() {
    return [](net::Request& request, net::ResponseWriter& writer) -> Task<void> {
        std::size_t received = 0;
        for (;;) {
            auto chunk = co_await request.read_chunk();
            // A failed read ends the loop as the end of the body does, and the bytes counted so
            // far are still answered.
            if (!chunk || !*chunk) break;
            received += (*chunk)->size();
        }
        net::ResponseHead head;
        head.headers.set("Content-Type", "text/plain");
        std::string body = std::to_string(received);
        co_await writer.respond(std::move(head), std::move(body));
    };
}

}  // namespace tavrin::fuzz
