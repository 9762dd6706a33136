// Strict decoding of request messages. libprotobuf's parser only answers
// yes or no, and takes a known field that arrives with the wrong wire type
// for an unknown one; so the wire bytes are first walked against the
// message's descriptor, which finds the fault and the fields that lead to
// it, and only bytes that pass are handed to the parser.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace cloudapi::grpc_server {

// Why a request message could not be decoded. A call answers it with the
// gRPC status INTERNAL and text().
struct DecodeError {
    // (message name, field name) of each field on the way to the fault,
    // innermost first. A failure inside a oneof names the oneof. A fault in
    // a key or in a skipped unknown field adds nothing for its own message.
    std::vector<std::pair<std::string, std::string>> chain;
    std::string description;

    // "failed to decode Protobuf message: " then "Message.field: " for each
    // pair of the chain, then the description.
    std::string text() const;

    bool operator==(const DecodeError&) const = default;
};

using DecodeResult = std::expected<void, DecodeError>;

// The structural check alone: keys, wire types against the descriptor,
// lengths, UTF-8 of string fields, nesting depth (100 levels). Unknown field
// numbers are skipped, groups included; repeated scalars may come packed or
// not.
DecodeResult check_wire_format(std::string_view bytes,
                               const google::protobuf::Descriptor& descriptor);

// Checks `bytes`, then parses them into `message`, replacing its contents.
DecodeResult decode_message(std::string_view bytes, google::protobuf::Message& message);

template <class M>
std::expected<M, DecodeError> decode(std::string_view bytes) {
    M message;
    DecodeResult decoded = decode_message(bytes, message);
    if (!decoded) {
        return std::unexpected(std::move(decoded.error()));
    }
    return message;
}

}  // namespace cloudapi::grpc_server
