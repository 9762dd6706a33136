/*
 * Puts gRPC-web in front of a router that speaks only gRPC. serve_api sorts a call by its content
 * type: plain gRPC goes straight to the router, while a web call gets a second request whose body
 * is a WebBody and a WebWriter around the real writer. The router then runs unchanged, pulling
 * decoded bytes through the one and pushing its reply through the other. Both adapters hold
 * references to the outer request and writer, which must outlive them.
 */
#include "grpc_server/grpc_web.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "grpc_server/router.hpp"
#include "net/header_map.hpp"

namespace cloudapi::grpc_server {

using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::VoidResult;
using kit::fail;

namespace {

enum class WebMode { None, Binary, Text };

// Media types compare without regard to ASCII case. (boost's istarts_with
// consults the locale for every character, which every call paid for.)
bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && net::header_name_equal(text.substr(0, prefix.size()), prefix);
}

// Parameters after ";" are cut off before the compare; with no ";" find gives npos and substr
// keeps the whole value. A missing header counts as None.
WebMode web_mode(const net::Request& request) {
    auto type = request.headers().get("content-type");
    if (!type) {
        return WebMode::None;
    }
    std::string_view value = type->substr(0, type->find(';'));
    // The longer prefix must be tried first, since "application/grpc-web" also begins every text
    // type and would class it as Binary.
    if (starts_with_ascii_nocase(value, "application/grpc-web-text")) {
        return WebMode::Text;
    }
    if (starts_with_ascii_nocase(value, "application/grpc-web")) {
        return WebMode::Binary;
    }
    return WebMode::None;
}

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs three bytes into 24 bits and cuts them into four 6-bit indexes. The two bytes of "Hi" give
// 0x486900, the indexes 18, 6 and 36, and so "SGk=". The reserve rounds up to whole groups: 4
// bytes need 8 characters.
std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(group >> 18) & 63];
        out += kAlphabet[(group >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
    }
    return out;
}

// Decodes whole groups of four characters; each group may carry its own
// padding, since senders may encode every message apart.
std::optional<std::string> base64_decode_groups(std::string_view text) {
    std::string out;
    // A tail shorter than four characters is ignored without an error, so the caller has to keep
    // it back for later.
    for (std::size_t i = 0; i + 4 <= text.size(); i += 4) {
        std::uint32_t group = 0;
        int padding = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            char c = text[i + j];
            // Padding counts only in the last two places. An "=" earlier is not in the alphabet
            // and fails below, as does a letter after padding, so "SG=k" is refused.
            if (c == '=' && j >= 2) {
                ++padding;
                group <<= 6;
                continue;
            }
            auto index = kAlphabet.find(c);
            if (index == std::string_view::npos || padding > 0) {
                return std::nullopt;
            }
            group = (group << 6) | static_cast<std::uint32_t>(index);
        }
        // The casts drop the higher bits. "SGk=" has one padding character and yields two bytes;
        // two padding characters yield one.
        out += static_cast<char>(group >> 16);
        if (padding < 2) out += static_cast<char>(group >> 8);
        if (padding < 1) out += static_cast<char>(group);
    }
    return out;
}

// The body of a gRPC-web request as gRPC reads it.
class WebBody : public net::BodySource {
public:
    WebBody(net::Request& outer, WebMode mode) : outer_(outer), mode_(mode) {}

    Task<Result<std::optional<net::Bytes>>> read() override {
        for (;;) {
            auto chunk = co_await outer_.read_chunk();
            // Errors and the end of the body pass through in both modes. pending_ is filled only
            // in text mode, so a binary body never meets the check for an unfinished group.
            if (!chunk || !*chunk || mode_ == WebMode::Binary) {
                if (chunk && !*chunk && !pending_.empty()) {
                    co_return fail(ErrorKind::GeneralFailure,
                                   "grpc-web-text body ends inside a base64 group");
                }
                co_return chunk;
            }
            pending_ += **chunk;
            // Chunks may split a base64 group anywhere. With 10 characters waiting, 8 are decoded
            // now and 2 stay for the next chunk.
            const std::size_t whole = pending_.size() / 4 * 4;
            auto decoded = base64_decode_groups(std::string_view(pending_).substr(0, whole));
            if (!decoded) {
                co_return fail(ErrorKind::GeneralFailure, "invalid base64 in grpc-web-text body");
            }
            pending_.erase(0, whole);
            // A chunk too short to complete a group decodes to nothing; the loop then reads on
            // instead of handing over an empty chunk.
            if (!decoded->empty()) {
                co_return std::optional<net::Bytes>(std::move(*decoded));
            }
        }
    }

    net::HeaderMap trailers() override { return outer_.trailers(); }

private:
    net::Request& outer_;
    WebMode mode_;
    std::string pending_;
};

// Writes a gRPC reply as gRPC-web: the trailers become the body's last
// frame, and in text mode every chunk is sent base64-encoded.
class WebWriter : public net::ResponseWriter {
public:
    WebWriter(net::ResponseWriter& inner, WebMode mode) : inner_(inner), mode_(mode) {}

    Task<VoidResult> send_head(net::ResponseHead head) override {
        set_content_type(head);
        co_return co_await inner_.send_head(std::move(head));
    }

    Task<VoidResult> write(net::Bytes chunk) override {
        // Each chunk is encoded apart and carries its own padding, so the text body as a whole may
        // hold "=" in its middle.
        net::Bytes encoded = encode(chunk);
        co_return co_await inner_.write(std::move(encoded));
    }

    Task<VoidResult> finish() override { co_return co_await inner_.finish(); }

    // The trailers go out as body data, so the inner writer is finished without any. If that write
    // fails, its error is returned and the inner writer is left unfinished.
    Task<VoidResult> finish(net::HeaderMap trailers) override {
        net::Bytes frame = encode(trailer_frame(trailers));
        VoidResult written = co_await inner_.write(std::move(frame));
        if (!written) {
            co_return written;
        }
        co_return co_await inner_.finish();
    }

    // A trailers-only reply stays one: gRPC-web carries it as gRPC does,
    // the status in the head and no body.
    Task<VoidResult> respond(net::ResponseHead head, net::Bytes body) override {
        // Replies without grpc-status, such as a plain HTTP answer, keep the content type they
        // came with.
        if (head.headers.contains("grpc-status")) {
            set_content_type(head);
        }
        co_return co_await inner_.respond(std::move(head), std::move(body));
    }

    Task<VoidResult> respond(std::uint16_t status) override {
        co_return co_await inner_.respond(status);
    }

    bool head_sent() const override { return inner_.head_sent(); }
    bool finished() const override { return inner_.finished(); }

private:
    void set_content_type(net::ResponseHead& head) const {
        head.headers.set("content-type", mode_ == WebMode::Text
                                             ? "application/grpc-web-text+proto"
                                             : "application/grpc-web+proto");
    }

    net::Bytes encode(const net::Bytes& bytes) const {
        return mode_ == WebMode::Text ? base64_encode(bytes) : bytes;
    }

    // Lays the trailers out as header lines behind the usual 5-byte prefix. A lone grpc-status of
    // 0 makes the 15-byte block "grpc-status:0" plus CRLF, so the length bytes are 00 00 00 0F and
    // the frame is 20 bytes long.
    static net::Bytes trailer_frame(const net::HeaderMap& trailers) {
        std::string block;
        for (const auto& field : trailers) {
            block += field.name;
            block += ':';
            block += field.value;
            block += "\r\n";
        }
        const auto length = static_cast<std::uint32_t>(block.size());
        net::Bytes frame;
        frame += static_cast<char>(0x80);
        frame += static_cast<char>(length >> 24);
        frame += static_cast<char>(length >> 16);
        frame += static_cast<char>(length >> 8);
        frame += static_cast<char>(length);
        frame += block;
        return frame;
    }

    net::ResponseWriter& inner_;
    WebMode mode_;
};

Task<void> serve_api(const ServiceRouter& router, net::Request& request,
                     net::ResponseWriter& writer) {
    const WebMode mode = web_mode(request);
    if (mode == WebMode::None) {
        if (request.version() != net::HttpVersion::Http2) {
            co_await writer.respond(400);
            co_return;
        }
        co_await router.serve(request, writer);
        co_return;
    }
    if (request.method() != "POST") {
        co_await writer.respond(405);
        co_return;
    }
    net::RequestHead head = request.head();
    head.headers.set("content-type", "application/grpc");
    // The outer length counts encoded characters, and in text mode four of those become at most
    // three bytes, so it would not fit the decoded body.
    head.headers.remove("content-length");
    auto body = std::make_unique<WebBody>(request, mode);
    net::Request inner(std::move(head), std::move(body), request.cancellation());
    WebWriter web_writer(writer, mode);
    // Awaited here and not returned, because inner and web_writer are locals of this coroutine and
    // must live until the router is done.
    co_await router.serve(inner, web_writer);
}

}  // namespace

net::Handler api_handler(std::shared_ptr<const Service> service) {
    auto router = std::make_shared<const ServiceRouter>(std::move(service));
    // The task returned holds only a reference to the router; the shared_ptr captured here keeps
    // it alive, so the handler must outlive its running calls.
    return [router](net::Request& request, net::ResponseWriter& writer) -> Task<void> {
        return serve_api(*router, request, writer);
    };
}

}  // namespace cloudapi::grpc_server
