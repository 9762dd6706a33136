// The request a fake server hands to a route, and the reply a route scripts.
//
//   server.on("POST", "/open/folder/add", [](const FakeRequest& r) {
//       return FakeResponse::json(200, {{"state", true}, {"data", {{"name", r.form_value("name")}}}});
//   });
//   server.on("GET", "/files/{id}/content", FakeResponse::pattern(100 << 20));
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace cloudapi::testing {

// Name/value pairs in order; names keep their case, duplicates are kept.
using FakeFields = std::vector<std::pair<std::string, std::string>>;

struct FakeRequest {
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;    // the target up to '?', still percent-encoded
    FakeFields query;    // decoded ('+' is a space), in order
    FakeFields headers;  // in order, as sent
    std::string body;
    // What the route pattern captured, decoded: "{id}" under "id", a
    // trailing "*" under "*".
    std::map<std::string, std::string> params;
    // Which connection carried it: 1 for the server's first.
    std::uint64_t connection = 0;

    // First value of a header; names compare without case.
    std::optional<std::string> header(std::string_view name) const;
    std::vector<std::string> header_values(std::string_view name) const;
    std::optional<std::string> query_value(std::string_view name) const;
    // A capture of the route pattern; empty when there is none.
    std::string param(std::string_view name) const;
    // The body as application/x-www-form-urlencoded fields, decoded.
    FakeFields form() const;
    std::optional<std::string> form_value(std::string_view name) const;
    // The body as JSON; throws nlohmann::json::exception when it is not.
    nlohmann::json json() const;
};

// Writes the body bytes that begin at `offset` into `out` (whole of it).
using FakeBodyFill = std::function<void(std::uint64_t offset, std::span<char> out)>;

struct FakeGeneratedBody {
    std::uint64_t size = 0;
    FakeBodyFill fill;
};

// The byte at `offset` of a FakeResponse::pattern body; it does not repeat
// with any short period, so a misplaced range shows.
char fake_pattern_byte(std::uint64_t offset);

struct FakeResponse {
    unsigned status = 200;
    std::string reason;  // empty: the standard phrase
    FakeFields headers;  // sent in order; Content-Length and Transfer-Encoding are set by the server
    std::string body;
    // Served piece by piece instead of `body`, never held whole.
    std::optional<FakeGeneratedBody> generated;
    // Transfer-Encoding: chunked; with `chunk_sizes`, the body goes in
    // exactly those chunks, otherwise in chunks of 64 KiB.
    bool chunked = false;
    std::vector<std::size_t> chunk_sizes;
    // Honour a single "Range: bytes=..." (206, or 416 when unsatisfiable);
    // several ranges get the whole body.
    bool ranges = false;
    std::chrono::milliseconds delay{0};        // before the reply
    std::chrono::milliseconds piece_delay{0};  // before each piece of the body
    // Close the connection without a reply, or after this many body bytes
    // (when the body is longer).
    bool drop = false;
    std::optional<std::uint64_t> drop_after;

    static FakeResponse empty(unsigned status);
    static FakeResponse text(unsigned status, std::string body,
                             std::string content_type = "text/plain; charset=utf-8");
    static FakeResponse json(unsigned status, const nlohmann::json& body);
    // A stored file: 200 with Range honoured.
    static FakeResponse file(std::string content,
                             std::string content_type = "application/octet-stream");
    // A large file made on the fly: 200 with Range honoured.
    static FakeResponse generated_file(std::uint64_t size, FakeBodyFill fill,
                                       std::string content_type = "application/octet-stream");
    // generated_file of fake_pattern_byte.
    static FakeResponse pattern(std::uint64_t size);
    // A chunked body sent in exactly these chunks.
    static FakeResponse chunks(unsigned status, std::vector<std::string> pieces,
                               std::string content_type = "text/plain; charset=utf-8");
    static FakeResponse redirect(unsigned status, std::string location);
    // The connection is closed without any reply.
    static FakeResponse dropped();

    FakeResponse& with_header(std::string name, std::string value);
    FakeResponse& with_reason(std::string phrase);
    FakeResponse& with_delay(std::chrono::milliseconds wait);
    FakeResponse& with_piece_delay(std::chrono::milliseconds wait);
    FakeResponse& with_chunked();
    FakeResponse& with_ranges();
    FakeResponse& with_drop_after(std::uint64_t body_bytes);

    // Length of the body before any range.
    std::uint64_t body_size() const;
    // Copies body bytes from `offset` into `out` (whole of it).
    void read_body(std::uint64_t offset, std::span<char> out) const;
};

using FakeHandler = std::function<FakeResponse(const FakeRequest&)>;

// Percent-decoding; with `plus_is_space`, '+' becomes ' ' (queries, forms).
// A '%' not followed by two hex digits stays as it is.
std::string fake_percent_decode(std::string_view text, bool plus_is_space);

// "a=1&b=x+y" as decoded pairs, in order.
FakeFields fake_parse_fields(std::string_view text);

}  // namespace cloudapi::testing
