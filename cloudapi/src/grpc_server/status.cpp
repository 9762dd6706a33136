/*
 * Turns a call's status into HTTP header fields. status_fields builds the code and the escaped
 * text, and trailers_only_head puts them after the metadata that is_reserved_field lets through.
 */
#include "grpc_server/status.hpp"

#include <array>

#include <fmt/format.h>

namespace cloudapi::grpc_server {

// Works byte by byte, so a multi-byte character becomes several escapes: "5% é" in UTF-8 gives
// "5%25 %C3%A9".
std::string percent_encode_message(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Plain char may be signed; without the cast 0xC3 could be formatted as a negative number.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E || byte == '%') {
            out += fmt::format("%{:02X}", byte);
        } else {
            out += c;
        }
    }
    return out;
}

net::HeaderMap status_fields(const Status& status) {
    net::HeaderMap fields;
    fields.add("grpc-status", std::to_string(static_cast<int>(status.code)));
    if (!status.message.empty()) {
        fields.add("grpc-message", percent_encode_message(status.message));
    }
    return fields;
}

net::ResponseHead trailers_only_head(const Status& status) {
    net::ResponseHead head;
    // The HTTP exchange itself succeeded; the failure travels in grpc-status.
    head.status = 200;
    head.headers.add("content-type", "application/grpc");
    // Reserved names are dropped so that metadata cannot add a second content-type or grpc-status.
    for (const auto& field : status.metadata) {
        if (!is_reserved_field(field.name)) {
            head.headers.add(field.name, field.value);
        }
    }
    for (const auto& field : status_fields(status)) {
        head.headers.add(field.name, field.value);
    }
    return head;
}

bool is_reserved_field(std::string_view name) {
    static constexpr std::array<std::string_view, 6> kReserved = {
        "te", "user-agent", "content-type", "grpc-message", "grpc-message-type", "grpc-status"};
    for (auto reserved : kReserved) {
        if (net::header_name_equal(name, reserved)) {
            return true;
        }
    }
    return false;
}

}  // namespace cloudapi::grpc_server
