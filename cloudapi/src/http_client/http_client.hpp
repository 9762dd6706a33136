// The HTTP client facility and the shared clients of the process.
//
// Storages, webhooks and sign-in flows send their requests through shared
// clients: one per distinct (time-out choice, redirect choice, proxy record),
// built on first demand and kept until the process exits, so that all
// accounts with the same proxy setting share one connection pool. The pool
// also holds the two byte-rate limiters that cap the process's total
// download and upload speed.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "http_client/client.hpp"
#include "http_client/headers.hpp"
#include "http_client/proxy.hpp"
#include "http_client/request.hpp"
#include "http_client/response.hpp"
#include "http_client/proxy_info.hpp"
#include "kit/throttler.hpp"

namespace cloudapi::http_client {

using kit::Throttler;

using HttpClient = Client;
using HttpClientOptions = ClientOptions;
using HttpRequest = Request;
using HttpResponse = Response;
using HttpHeaders = HeaderMap;
using FormFields = FormFields;

class HttpClientPool {
public:
    // The limiters start at the speed limits of the system settings
    // (KiB/s × 1024, 1-second windows); 0 means no limit.
    HttpClientPool();
    HttpClientPool(const HttpClientPool&) = delete;
    HttpClientPool& operator=(const HttpClientPool&) = delete;

    Throttler& download_throttler() { return download_throttler_; }
    Throttler& upload_throttler() { return upload_throttler_; }

    // See get_http_client.
    std::shared_ptr<HttpClient> get(bool with_timeout, bool follow_redirects,
                                    const std::optional<CloudAPIProxyInfo>& proxy);

private:
    struct Key {
        bool with_timeout;
        bool follow_redirects;
        CloudAPIProxyInfo proxy;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const;
    };

    Throttler download_throttler_;
    Throttler upload_throttler_;
    std::shared_mutex mutex_;
    std::unordered_map<Key, std::shared_ptr<HttpClient>, KeyHash> clients_;
};

// The process-wide pool, built on first use and kept until exit.
HttpClientPool& http_client_pool();

// A shared client. `with_timeout`: 60 s for each whole request, body
// included, else none; `follow_redirects`: up to 5, else a redirect reply
// is returned as it is; `proxy`: the network path, the default record
// (System) when absent. Never fails: a record that cannot be used gives a
// client whose every request fails with InvalidInput naming the record.
std::shared_ptr<HttpClient> get_http_client(bool with_timeout, bool follow_redirects,
                                            const std::optional<CloudAPIProxyInfo>& proxy = std::nullopt);

// Start-up: starts the threads that run the transfers, which set up curl
// (OpenSSL included) in the background, so that the first request does not
// wait for it. Returns at once.
void start_http_client();

// The settings of the shared client for these choices (without its proxy).
HttpClientOptions shared_client_options(bool with_timeout, bool follow_redirects);

}  // namespace cloudapi::http_client
