/*
 * Keeps the state of a streamed request body: accept() stores each fetched piece for the transfer
 * to send and checks the running total against the announced size, and start_again() rewinds that
 * state to a fresh producer.
 */
#include "http_client/stream_source.hpp"

#include <fmt/format.h>

namespace cloudapi::http_client {

using kit::CoreError;
using kit::ErrorKind;
using kit::Result;

void StreamSource::accept(Result<std::optional<std::string>> fetched) {
    if (!fetched) {
        error = std::move(fetched.error());
        return;
    }
    if (!*fetched) {
        ended = true;
        if (size && produced != *size) {
            error = CoreError(ErrorKind::InvalidInput,
                              fmt::format("the request body ended after {} of its {} bytes", produced, *size));
        }
        return;
    }
    produced += (*fetched)->size();
    // Checked before the piece is stored, so none of an overlong piece is sent: with size 10 and 8
    // produced, 3 more bytes give 11 and fail.
    if (size && produced > *size) {
        error = CoreError(ErrorKind::InvalidInput,
                          fmt::format("the request body is longer than its {} bytes", *size));
        return;
    }
    piece = std::move(**fetched);
    position = 0;
}

bool StreamSource::start_again() {
    if (!restart) return false;
    producer = std::make_shared<BodyProducer>(restart());
    // Makes a fetch still holding the old producer discard its result, so no old bytes land in the
    // new run.
    ++generation;
    piece.clear();
    position = 0;
    produced = 0;
    ended = false;
    error.reset();
    // A fetch still running (and the transfer waiting for it) goes on with
    // the fresh producer.
    return true;
}

}  // namespace cloudapi::http_client
