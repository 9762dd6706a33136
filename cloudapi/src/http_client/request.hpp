// One outgoing HTTP request: method, URL with ordered query fields, header
// fields, body and per-request settings.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kit/core_error.hpp"
#include "http_client/headers.hpp"
#include "kit/task.hpp"

namespace cloudapi::http_client {

using kit::Result;
using kit::Task;

// Name and value pairs, kept in their order (query strings and forms).
using FormFields = std::vector<std::pair<std::string, std::string>>;

// The body lies in a local file: `length` bytes from `offset`, or everything
// from `offset` to the end. The file is opened when the request is sent.
struct FileBody {
    std::filesystem::path path;
    std::uint64_t offset = 0;
    std::optional<std::uint64_t> length{};
};

// Gives the next piece of a streamed body, std::nullopt at its end. It is
// called again only after the previous call has finished; an error aborts
// the request with that error. While it runs, the transfer is paused.
using BodyProducer = std::move_only_function<Task<Result<std::optional<std::string>>>()>;

// A body streamed from a producer. With a size the request carries that
// Content-Length (the producer must give exactly that many bytes); without
// one it is sent chunked. A server may ask for the body again (a 307 or 308
// redirect, a Digest challenge): with `restart`, which makes a fresh
// producer that gives the body from its beginning, the body is sent again;
// without it the request fails. `restart` runs on the client's own thread
// and must not wait: the fresh producer does its work when called.
struct StreamBody {
    BodyProducer next;
    std::optional<std::uint64_t> size{};
    std::move_only_function<BodyProducer()> restart{};
};

// One part of a multipart/form-data body: a text value or a file's content.
struct MultipartPart {
    std::string name;
    std::variant<std::string, std::filesystem::path> content;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
};

struct MultipartBody {
    std::vector<MultipartPart> parts;
};

// No body, bytes held in memory, a file, a stream or a multipart form.
using RequestBody = std::variant<std::monostate, std::string, FileBody, StreamBody, MultipartBody>;

struct HttpAuth {
    enum class Scheme : std::uint8_t { Basic, Digest };
    Scheme scheme = Scheme::Basic;
    std::string username;
    std::string password;
};

struct Request {
    // Any token: GET, POST, PUT, PROPFIND, MKCOL, MOVE...
    std::string method = "GET";
    // Absolute http or https URL; it may already hold a query.
    std::string url;
    // Appended to the URL's query in this order, form-urlencoded.
    FormFields query;
    // Sent exactly as given: fields named here replace the client's default
    // fields of the same name; no Content-Type, Expect or User-Agent is
    // added unless given (a multipart body brings its own Content-Type).
    HeaderMap headers;
    RequestBody body;
    std::optional<HttpAuth> auth;
    // Replaces the client's total time-out for this request (0: none).
    std::optional<std::chrono::milliseconds> timeout;
    // Connecting (name look-up, TCP, proxy and TLS handshakes) must be done
    // within this; none when absent.
    std::optional<std::chrono::milliseconds> connect_timeout;
    // The request fails when not a byte of it moves either way for this
    // long: a server that never answers, or stops in the middle. Time spent
    // waiting on our own side (a body producer, the upload limiter, a reader
    // of the reply that is behind) is not counted. None when absent.
    std::optional<std::chrono::milliseconds> idle_timeout;
    // The most the reply body's pieces hold (see ResponseBody).
    std::size_t body_piece_size = 256 * 1024;
    // How much curl reads from the connection at once (16 KiB to 10 MiB):
    // long downloads spend less per byte with more; every transfer holds
    // this much for its life.
    std::size_t receive_buffer_size = 256 * 1024;
};

// Form-urlencoded text of the fields: letters, digits and *-._ stay, a
// space becomes "+", every other byte "%XX".
std::string encode_form(const FormFields& fields);

// Makes the request body the encoded form, with the Content-Type
// "application/x-www-form-urlencoded".
void set_form_body(Request& request, const FormFields& fields);

}  // namespace cloudapi::http_client
