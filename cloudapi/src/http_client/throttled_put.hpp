// A PUT of bytes held in memory that counts as upload traffic: the body's
// length is charged to the process-wide upload limiter (waiting while the
// upload speed is over its limit) before the request goes out. Used for
// slices of uploads sent to presigned addresses.
#pragma once

#include <memory>
#include <string>

#include "kit/core_error.hpp"
#include "http_client/http_client.hpp"
#include "kit/task.hpp"

namespace cloudapi::http_client {

using kit::Result;
using kit::Task;

// The reply whatever its status (its body still to be read), or the
// client's error when the request could not be sent or got no reply.
Task<Result<HttpResponse>> send_throttled_put(std::shared_ptr<HttpClient> client, std::string url,
                                              HttpHeaders headers, std::string body);

}  // namespace cloudapi::http_client
