/*
 * Decodes the parts of a recorded HTTP request and builds the replies that routes return. The
 * request accessors share one lookup, first_value, and read form fields by parsing the body again
 * on each call. The reply factories build on one another and mostly set flags and sizes; nothing
 * is sent or delayed here, since the server acts on those settings later. It fetches the body
 * through body_size and read_body, which hide whether the bytes are stored or generated.
 */
#include "support/fake_http_message.hpp"

#include <cstring>
#include <stdexcept>

#include <boost/algorithm/string/predicate.hpp>

namespace cloudapi::testing {

namespace {

// Returns -1 for a character that is not a hex digit, which fake_percent_decode uses to leave a
// malformed escape alone.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Returns a copy, so the result outlives the fields; form_value depends on this because it
// searches a temporary list.
std::optional<std::string> first_value(const FakeFields& fields, std::string_view name,
                                       bool ignore_case) {
    for (const auto& [key, value] : fields) {
        if (ignore_case ? boost::algorithm::iequals(key, name) : key == name) return value;
    }
    return std::nullopt;
}

}  // namespace

std::string fake_percent_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Both digits must exist and be valid, otherwise the '%' is copied as it is. With
        // plus_is_space, "%4A+b%2" becomes "J b%2".
        if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else if (c == '+' && plus_is_space) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// Splits before decoding, so an encoded "%26" or "%3D" ends up inside a name or value instead of
// separating fields. "a=1&&b&c=x=y" gives a="1", b="" and c="x=y": empty parts are dropped, a name
// without '=' gets an empty value, and only the first '=' splits.
FakeFields fake_parse_fields(std::string_view text) {
    FakeFields fields;
    while (!text.empty()) {
        const std::size_t amp = text.find('&');
        const std::string_view part = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        if (part.empty()) continue;
        const std::size_t eq = part.find('=');
        fields.emplace_back(fake_percent_decode(part.substr(0, eq), true),
                            eq == std::string_view::npos
                                ? std::string()
                                : fake_percent_decode(part.substr(eq + 1), true));
    }
    return fields;
}

std::optional<std::string> FakeRequest::header(std::string_view name) const {
    return first_value(headers, name, true);
}

std::vector<std::string> FakeRequest::header_values(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [key, value] : headers) {
        if (boost::algorithm::iequals(key, name)) values.push_back(value);
    }
    return values;
}

// Unlike header names, query names must match in case.
std::optional<std::string> FakeRequest::query_value(std::string_view name) const {
    return first_value(query, name, false);
}

std::string FakeRequest::param(std::string_view name) const {
    auto it = params.find(std::string(name));
    return it == params.end() ? std::string() : it->second;
}

FakeFields FakeRequest::form() const { return fake_parse_fields(body); }

std::optional<std::string> FakeRequest::form_value(std::string_view name) const {
    return first_value(form(), name, false);
}

nlohmann::json FakeRequest::json() const { return nlohmann::json::parse(body); }

// The product wraps modulo 2^64 and its top byte is taken: offsets 0, 1 and 2 give 0x00, 0x9E and
// 0x3C. The lowest byte would not do, as it repeats after 256 offsets.
char fake_pattern_byte(std::uint64_t offset) {
    return static_cast<char>((offset * 0x9E3779B97F4A7C15ULL) >> 56);
}

FakeResponse FakeResponse::empty(unsigned status) {
    FakeResponse response;
    response.status = status;
    return response;
}

FakeResponse FakeResponse::text(unsigned status, std::string body, std::string content_type) {
    FakeResponse response;
    response.status = status;
    response.body = std::move(body);
    response.headers.emplace_back("Content-Type", std::move(content_type));
    return response;
}

FakeResponse FakeResponse::json(unsigned status, const nlohmann::json& body) {
    return text(status, body.dump(), "application/json");
}

FakeResponse FakeResponse::file(std::string content, std::string content_type) {
    FakeResponse response = text(200, std::move(content), std::move(content_type));
    response.ranges = true;
    return response;
}

FakeResponse FakeResponse::generated_file(std::uint64_t size, FakeBodyFill fill,
                                          std::string content_type) {
    // The stored body stays empty; body_size and read_body look at the generated one first.
    FakeResponse response = text(200, {}, std::move(content_type));
    response.generated = FakeGeneratedBody{size, std::move(fill)};
    response.ranges = true;
    return response;
}

FakeResponse FakeResponse::pattern(std::uint64_t size) {
    // The fill depends on nothing but the absolute offset, so a range request gets the same bytes
    // as the matching stretch of a full download.
    return generated_file(size, [](std::uint64_t offset, std::span<char> out) {
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = fake_pattern_byte(offset + i);
    });
}

FakeResponse FakeResponse::chunks(unsigned status, std::vector<std::string> pieces,
                                  std::string content_type) {
    FakeResponse response = text(status, {}, std::move(content_type));
    response.chunked = true;
    // The pieces are joined into one body and their lengths kept beside it, so the server can cut
    // it at the same places again.
    for (auto& piece : pieces) {
        response.chunk_sizes.push_back(piece.size());
        response.body += piece;
    }
    return response;
}

FakeResponse FakeResponse::redirect(unsigned status, std::string location) {
    FakeResponse response = empty(status);
    response.headers.emplace_back("Location", std::move(location));
    return response;
}

FakeResponse FakeResponse::dropped() {
    FakeResponse response;
    response.drop = true;
    return response;
}

// The with_ methods change this reply in place and return it, so calls can be chained. This one
// appends, so a repeated name adds a second header instead of replacing the first.
FakeResponse& FakeResponse::with_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

FakeResponse& FakeResponse::with_reason(std::string phrase) {
    reason = std::move(phrase);
    return *this;
}

FakeResponse& FakeResponse::with_delay(std::chrono::milliseconds wait) {
    delay = wait;
    return *this;
}

FakeResponse& FakeResponse::with_piece_delay(std::chrono::milliseconds wait) {
    piece_delay = wait;
    return *this;
}

FakeResponse& FakeResponse::with_chunked() {
    chunked = true;
    return *this;
}

FakeResponse& FakeResponse::with_ranges() {
    ranges = true;
    return *this;
}

FakeResponse& FakeResponse::with_drop_after(std::uint64_t body_bytes) {
    drop_after = body_bytes;
    return *this;
}

std::uint64_t FakeResponse::body_size() const {
    return generated ? generated->size : body.size();
}

void FakeResponse::read_body(std::uint64_t offset, std::span<char> out) const {
    // The offset is checked first, so the subtraction cannot wrap below zero. With a body of 10
    // bytes, offset 8 and room for 3, 3 > 2 throws; an empty span at offset 10 passes.
    if (offset > body_size() || out.size() > body_size() - offset)
        throw std::out_of_range("fake response body read past its end");
    if (generated) {
        generated->fill(offset, out);
    } else {
        std::memcpy(out.data(), body.data() + offset, out.size());
    }
}

}  // namespace cloudapi::testing
