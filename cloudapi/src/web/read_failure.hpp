// What a failed read of a file tells its web client before any byte of the
// body went: the file is gone, its storage holds other content than was
// listed (read it again), or the storage cannot be reached or did not
// answer in time.
#pragma once

#include <cstdint>

#include "kit/core_error.hpp"

namespace cloudapi::web {

enum class ReadFailure : std::uint8_t { Gone, Changed, Unreachable, NoAnswer, Other };

ReadFailure read_failure_of(const kit::CoreError& error);

// 404, 503, 502, 504, or 500 for any other failure.
std::uint16_t read_failure_status(ReadFailure failure);

}  // namespace cloudapi::web
