// What the fuzz targets share: a coroutine run to its end on a private
// io_context, an input taken apart piece by piece, request bodies cut into
// the chunks a peer's packets would make, and a response writer that keeps
// nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_message.hpp"
#include "kit/task.hpp"

namespace tavrin::fuzz {

namespace net = cloudapi::net;

// Runs the task made by `make` on a fresh io_context until no work is left.
// An exception that escapes the task is rethrown here: the fuzzer reports
// it as a crash, since no parser may let one through.
void run_to_end(const std::function<cloudapi::kit::Task<void>()>& make);

// Reads a fuzz input from the front.
class InputReader {
public:
    InputReader(const std::uint8_t* data, std::size_t size)
        : rest_(reinterpret_cast<const char*>(data), size) {}

    // The next byte, 0 once the input is used up.
    std::uint8_t byte();
    // The next eight bytes as a little-endian number (missing bytes are 0).
    std::uint64_t u64();
    // Everything not read yet.
    std::string_view rest() const { return rest_; }

private:
    std::string_view rest_;
};

// `bytes` cut into pieces: the first byte of `bytes` seeds the piece sizes
// (1 to 256 bytes each), so the fuzzer explores every split of a body
// across reads.
std::vector<std::string> split_into_chunks(std::string_view bytes, std::uint8_t seed);

// A request body given out in the chunks it was built with.
class ChunkedBody : public net::BodySource {
public:
    explicit ChunkedBody(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
    cloudapi::kit::Task<cloudapi::kit::Result<std::optional<net::Bytes>>> read() override;
    net::HeaderMap trailers() override { return {}; }

private:
    std::vector<std::string> chunks_;
    std::size_t next_ = 0;
};

// Accepts every response call and drops what it is given.
class DiscardingWriter : public net::ResponseWriter {
public:
    cloudapi::kit::Task<cloudapi::kit::VoidResult> send_head(net::ResponseHead head) override;
    cloudapi::kit::Task<cloudapi::kit::VoidResult> write(net::Bytes chunk) override;
    cloudapi::kit::Task<cloudapi::kit::VoidResult> finish() override;
    cloudapi::kit::Task<cloudapi::kit::VoidResult> finish(net::HeaderMap trailers) override;
    cloudapi::kit::Task<cloudapi::kit::VoidResult> respond(net::ResponseHead head, net::Bytes body) override;
    cloudapi::kit::Task<cloudapi::kit::VoidResult> respond(std::uint16_t status) override;
    bool head_sent() const override { return head_sent_; }
    bool finished() const override { return finished_; }

private:
    bool head_sent_ = false;
    bool finished_ = false;
};

// The handler the protocol targets serve with: reads the whole request body
// chunk by chunk and answers 200 with a short body, as a route would.
net::Handler reading_handler();

}  // namespace tavrin::fuzz
