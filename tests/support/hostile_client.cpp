/*
 * Drives a server under test through a raw blocking TCP socket, with HTTP/2 frames built by hand
 * as byte strings. The h2 builders return bytes for PlainSocket::send, and a connection must start
 * with one of the two prefaces before other frames. Reads gather in received_, which keeps them
 * until take_received empties it, so a search can find text that came in pieces. h2_take_frames
 * and h2_ended_streams parse such bytes, which must begin at a frame boundary.
 */
#include "support/hostile_client.hpp"

#include <cerrno>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace cloudapi::testing {

namespace {

// An HTTP/2 frame starts with these nine bytes: 24-bit length, type, flags and 32-bit stream id,
// high byte first. The length counts the payload alone; 6 goes out as 00 00 06.
void put_frame_header(std::string& out, std::size_t length, std::uint8_t type, std::uint8_t flags,
                      std::uint32_t stream) {
    out.push_back(static_cast<char>((length >> 16) & 0xff));
    out.push_back(static_cast<char>((length >> 8) & 0xff));
    out.push_back(static_cast<char>(length & 0xff));
    out.push_back(static_cast<char>(type));
    out.push_back(static_cast<char>(flags));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((stream >> shift) & 0xff));
}

// HPACK "literal header field without indexing, new name"; names and values
// shorter than 127 bytes.
void put_literal(std::string& out, std::string_view name, std::string_view value) {
    // The zero byte says that the name follows as text instead of as a table index.
    out.push_back(0);
    // One byte holds the length, its top bit clear to mark text without Huffman coding; 127 would
    // already need a continuation byte.
    out.push_back(static_cast<char>(name.size()));
    out.append(name);
    out.push_back(static_cast<char>(value.size()));
    out.append(value);
}

}  // namespace

PlainSocket::PlainSocket(std::uint16_t port, const char* ip) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connect_to(port, ip);
}

PlainSocket::PlainSocket(std::uint16_t port, int receive_buffer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    connect_to(port, "127.0.0.1");
}

void PlainSocket::connect_to(std::uint16_t port, const char* ip) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, ip, &address.sin_addr) != 1) throw std::runtime_error("not an IPv4 address");
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        throw std::runtime_error("cannot connect to the test server");
}

PlainSocket::~PlainSocket() {
    if (fd_ >= 0) ::close(fd_);
}

bool PlainSocket::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE would by default end the test process.
        auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void PlainSocket::end_sending() { ::shutdown(fd_, SHUT_WR); }

bool PlainSocket::closed_within(std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    char buffer[16384];
    while (true) {
        // Worked out anew each turn, so arriving data or an interrupted call cannot stretch the
        // total wait; less than a millisecond left truncates to 0 and ends it.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd entry{fd_, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
        auto n = ::recv(fd_, buffer, sizeof(buffer), 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero is an orderly close and a negative result an error such as a reset; both count as
        // closed.
        if (n <= 0) return true;
        received_.append(buffer, static_cast<std::size_t>(n));
    }
}

bool PlainSocket::received_within(std::string_view text, std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    char buffer[16384];
    // The whole of received_ is searched, so text from an earlier read returns true at once, even
    // with a zero wait.
    while (received_.find(text) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd entry{fd_, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
        auto n = ::recv(fd_, buffer, sizeof(buffer), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return received_.find(text) != std::string::npos;
        received_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

std::string PlainSocket::read_for(std::chrono::milliseconds wait) {
    // Marks where the new bytes begin; they also stay in received_.
    auto before = received_.size();
    closed_within(wait);
    return received_.substr(before);
}

bool PlainSocket::read_more(std::chrono::milliseconds wait) {
    char buffer[65536];
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(wait.count())) <= 0) return false;
    auto n = ::recv(fd_, buffer, sizeof(buffer), 0);
    while (n < 0 && errno == EINTR) n = ::recv(fd_, buffer, sizeof(buffer), 0);
    if (n <= 0) return false;
    received_.append(buffer, static_cast<std::size_t>(n));
    return true;
}

std::string PlainSocket::take_received() {
    std::string out;
    out.swap(received_);
    return out;
}

std::string h2_preface_with_zero_window() {
    std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    // The payload is a 16-bit setting id and a 32-bit value. The explicit size below keeps the
    // zero bytes, at which a plain literal would be cut.
    put_frame_header(out, 6, 0x4, 0, 0);
    // SETTINGS_INITIAL_WINDOW_SIZE (4) = 0
    out.append(std::string("\x00\x04\x00\x00\x00\x00", 6));
    return out;
}

std::string h2_get_request(std::uint32_t id, std::string_view path) { return h2_get_request(id, path, {}); }

std::string h2_get_request(std::uint32_t id, std::string_view path,
                           const std::vector<std::pair<std::string, std::string>>& fields) {
    // Built first because the frame header needs its size. Pseudo-headers must come before
    // ordinary fields.
    std::string block;
    put_literal(block, ":method", "GET");
    put_literal(block, ":scheme", "http");
    put_literal(block, ":path", path);
    put_literal(block, ":authority", "127.0.0.1");
    for (const auto& [name, value] : fields) put_literal(block, name, value);
    std::string out;
    // 0x4 is END_HEADERS and 0x1 is END_STREAM, as this GET has no body.
    put_frame_header(out, block.size(), 0x1, 0x4 | 0x1, id);
    return out + block;
}

std::string h2_preface() {
    std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    put_frame_header(out, 0, 0x4, 0, 0);
    return out;
}

std::string h2_open_post(std::uint32_t id, std::string_view path,
                         const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string block;
    put_literal(block, ":method", "POST");
    put_literal(block, ":scheme", "http");
    put_literal(block, ":path", path);
    put_literal(block, ":authority", "127.0.0.1");
    for (const auto& [name, value] : fields) put_literal(block, name, value);
    std::string out;
    // END_STREAM is left out, so the client's side stays open until h2_data sends a frame with end
    // set.
    put_frame_header(out, block.size(), 0x1, 0x4, id);
    return out + block;
}

std::string h2_data(std::uint32_t id, std::string_view body, bool end) {
    std::string out;
    put_frame_header(out, body.size(), 0x0, end ? 0x1 : 0x0, id);
    out += body;
    return out;
}

std::string h2_ping() {
    std::string out;
    // A PING payload must be exactly eight bytes, of any value.
    put_frame_header(out, 8, 0x6, 0, 0);
    return out + std::string(8, '\x07');
}

std::string h2_post_request(std::uint32_t id, std::string_view path,
                            const std::vector<std::pair<std::string, std::string>>& fields,
                            std::string_view body) {
    return h2_open_post(id, path, fields) + h2_data(id, body, true);
}

std::string h2_settings_ack() {
    std::string out;
    put_frame_header(out, 0, 0x4, 0x1, 0);
    return out;
}

std::string h2_open_windows() {
    std::string out;
    put_frame_header(out, 6, 0x4, 0, 0);
    // SETTINGS_INITIAL_WINDOW_SIZE (4) = 2^31 - 1
    out.append(std::string("\x00\x04\x7f\xff\xff\xff", 6));
    // Stream 0 addresses the whole connection, whose window SETTINGS cannot change. The increment
    // 0x7fff0000 is 2,147,418,112; with the initial 65,535 that makes 2,147,483,647, the largest
    // window allowed.
    put_frame_header(out, 4, 0x8, 0, 0);
    // The connection's window starts at 65,535.
    out.append(std::string("\x7f\xff\x00\x00", 4));
    return out;
}

std::string h2_rst_stream(std::uint32_t id) {
    std::string out;
    put_frame_header(out, 4, 0x3, 0, id);
    // CANCEL (8)
    out.append(std::string("\x00\x00\x00\x08", 4));
    return out;
}

std::vector<H2Frame> h2_take_frames(std::string& bytes) {
    std::vector<H2Frame> frames;
    std::size_t at = 0;
    // The offset never passes the end of the buffer, so the subtraction cannot wrap.
    while (bytes.size() - at >= 9) {
        const auto* head = reinterpret_cast<const std::uint8_t*>(bytes.data() + at);
        const std::size_t length = (head[0] << 16) | (head[1] << 8) | head[2];
        if (bytes.size() - at < 9 + length) break;
        H2Frame frame;
        frame.type = head[3];
        frame.flags = head[4];
        // The top bit of the stream id is reserved and masked off.
        frame.stream = ((head[5] & 0x7fu) << 24) | (head[6] << 16) | (head[7] << 8) | head[8];
        frame.payload = bytes.substr(at + 9, length);
        frames.push_back(std::move(frame));
        at += 9 + length;
    }
    // Of 20 bytes that start with a 15-byte SETTINGS frame, 5 stay; the caller can append more and
    // call again.
    bytes.erase(0, at);
    return frames;
}

std::size_t h2_ended_streams(std::string_view bytes) {
    std::size_t ended = 0;
    while (bytes.size() >= 9) {
        std::size_t length = (static_cast<std::uint8_t>(bytes[0]) << 16) | (static_cast<std::uint8_t>(bytes[1]) << 8) |
                             static_cast<std::uint8_t>(bytes[2]);
        auto type = static_cast<std::uint8_t>(bytes[3]);
        auto flags = static_cast<std::uint8_t>(bytes[4]);
        // The type test matters because bit 0x1 means ACK on SETTINGS and PING frames. The header
        // alone is enough here, so a frame counts before its whole payload has arrived.
        if ((type == 0x0 || type == 0x1) && (flags & 0x1)) ++ended;
        if (bytes.size() < 9 + length) break;
        bytes.remove_prefix(9 + length);
    }
    return ended;
}

}  // namespace cloudapi::testing
