// Blocking loopback clients that misbehave on purpose: a plain socket that
// sends what it is told, may half-close, may read slowly through a small
// receive buffer, and tells whether the server closed it, and HTTP/2 frames
// for such a socket: a peer that opens many streams with a zero flow-control
// window (the server may send nothing on them) and reads nothing, one that
// resets its streams as soon as it opened them, or one that sends its
// requests and half-closes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cloudapi::testing {

class PlainSocket {
public:
    explicit PlainSocket(std::uint16_t port, const char* address = "127.0.0.1");
    // A socket whose receive buffer is `receive_buffer` bytes (set before
    // connecting, so the window it offers stays that small): the server can
    // put little ahead of a reader that does not read.
    PlainSocket(std::uint16_t port, int receive_buffer);
    ~PlainSocket();
    PlainSocket(const PlainSocket&) = delete;
    PlainSocket& operator=(const PlainSocket&) = delete;

    // False when the server has closed or reset the connection.
    bool send(std::string_view bytes);
    // Half-closes: the server reads the end of the stream, replies still
    // arrive.
    void end_sending();
    // Reads until the server closes the connection, at most `wait`; true
    // when it closed. What arrived is appended to `received`.
    bool closed_within(std::chrono::milliseconds wait);
    // Reads until `text` has arrived, the server closes or resets the
    // connection, or `wait` has passed; true when `text` arrived.
    bool received_within(std::string_view text, std::chrono::milliseconds wait);
    // Reads what arrives for `wait` (or until the server closes).
    std::string read_for(std::chrono::milliseconds wait);
    // Waits up to `wait` for bytes and appends what one read gives; false
    // when nothing came (time out, close or reset).
    bool read_more(std::chrono::milliseconds wait);
    const std::string& received() const { return received_; }
    // What arrived so far; `received` is empty afterwards.
    std::string take_received();

private:
    void connect_to(std::uint16_t port, const char* address);

    int fd_ = -1;
    std::string received_;
};

// The HTTP/2 connection preface and a SETTINGS frame that sets the initial
// stream window to 0.
std::string h2_preface_with_zero_window();
// A HEADERS frame (END_HEADERS, END_STREAM) for "GET `path`" on stream `id`,
// its fields sent as HPACK literals.
std::string h2_get_request(std::uint32_t id, std::string_view path);
// The same with `fields` besides the pseudo-headers.
std::string h2_get_request(std::uint32_t id, std::string_view path,
                           const std::vector<std::pair<std::string, std::string>>& fields);
// The HTTP/2 connection preface and an empty SETTINGS frame.
std::string h2_preface();
// A HEADERS frame (END_HEADERS) for "POST `path`" with `fields` besides the
// pseudo-headers, then `body` in one DATA frame that ends the stream.
// Names and values shorter than 127 bytes.
std::string h2_post_request(std::uint32_t id, std::string_view path,
                            const std::vector<std::pair<std::string, std::string>>& fields,
                            std::string_view body);
// A HEADERS frame (END_HEADERS) for "POST `path`" with `fields`, the
// stream left open for a body to follow.
std::string h2_open_post(std::uint32_t id, std::string_view path,
                         const std::vector<std::pair<std::string, std::string>>& fields);
// A DATA frame of `body` on stream `id`, ending it when `end`.
std::string h2_data(std::uint32_t id, std::string_view body, bool end);
// A PING frame.
std::string h2_ping();
// A SETTINGS frame that acknowledges the server's.
std::string h2_settings_ack();
// A SETTINGS frame that sets the initial stream window to its largest, and a
// WINDOW_UPDATE that opens the connection's window as far: the server may
// then send everything it holds.
std::string h2_open_windows();
// RST_STREAM with CANCEL for stream `id`.
std::string h2_rst_stream(std::uint32_t id);

struct H2Frame {
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::uint32_t stream = 0;
    std::string payload;
};
// Takes the complete frames off the front of `bytes`; an incomplete one
// stays.
std::vector<H2Frame> h2_take_frames(std::string& bytes);

// How many streams the frames in `bytes` end (HEADERS or DATA with
// END_STREAM).
std::size_t h2_ended_streams(std::string_view bytes);

}  // namespace cloudapi::testing
