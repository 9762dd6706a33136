/*
 * Charges the whole body to the shared upload limiter in one step, waits for that, then sends a
 * single PUT and passes on what the client gives, without judging the status or retrying.
 */
#include "http_client/throttled_put.hpp"

#include <utility>

namespace cloudapi::http_client {

using kit::Result;
using kit::Task;
using kit::throttler_consume;

Task<Result<HttpResponse>> send_throttled_put(std::shared_ptr<HttpClient> client, std::string url,
                                              HttpHeaders headers, std::string body) {
    // The size is taken here, before body is moved into the request.
    co_await throttler_consume(http_client_pool().upload_throttler(), body.size());
    HttpRequest request;
    request.method = "PUT";
    request.url = std::move(url);
    request.headers = std::move(headers);
    request.body = std::move(body);
    co_return co_await client->send(std::move(request));
}

}  // namespace cloudapi::http_client
