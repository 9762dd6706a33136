// An HTTP client: a set of settings and its own caches (connections, DNS
// answers, TLS sessions and, when asked for, cookies). Requests run on the
// engine threads, and the client keeps a set of caches for each engine
// (curl cannot share connections or cookies between threads); a client
// with a cookie store sends all its requests through the first engine, so
// that its cookies stay one set. A client is used from any task.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "kit/core_error.hpp"
#include "http_client/headers.hpp"
#include "http_client/proxy.hpp"
#include "http_client/request.hpp"
#include "http_client/response.hpp"
#include "kit/throttler.hpp"
#include "kit/task.hpp"

namespace cloudapi::http_client {

using kit::CoreError;
using kit::Result;
using kit::Task;
using kit::Throttler;

struct ClientOptions {
    // For the whole request, from connecting until the last byte of the
    // reply body is read; none when absent.
    std::optional<std::chrono::milliseconds> timeout;
    // Redirects followed; 0: a redirect reply is returned as it is.
    unsigned max_redirects = 0;
    ProxyConfig proxy;
    // Sent with every request unless the request has a field of that name.
    HeaderMap default_headers{{"Accept", "*/*"}};
    // Requests with neither Accept-Encoding nor Range ask for gzip, and
    // gzip bodies are decoded before the caller sees them.
    bool gzip = true;
    // Cookies set by replies are kept and sent back (only for the flows
    // that need a session).
    bool cookie_store = false;
    // Host pins, "host:port:address[,address...]": these names resolve to
    // the given addresses for this client alone.
    std::vector<std::string> resolve;
    // When set, the only certificates trusted for TLS (PEM); otherwise the
    // system's trusted roots.
    std::optional<std::string> trusted_certificates_pem;
    // Idle connections are kept this long for reuse.
    std::chrono::seconds idle_connection_timeout{90};
    // Charged with every piece of an upload as it goes out: the bytes of
    // request bodies that come from a file or a stream, and of the file
    // parts of multipart forms (bytes held in memory are messages, not
    // uploads). Sending waits while the limiter paces. None when null; it
    // must outlive the client.
    Throttler* upload_limiter = nullptr;
};

class Client : public std::enable_shared_from_this<Client> {
public:
    static std::shared_ptr<Client> create(ClientOptions options);
    // A client whose every request fails with `reason` (a setting that
    // cannot be used must not quietly turn into another one).
    static std::shared_ptr<Client> unusable(ClientOptions options, CoreError reason);

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client();

    // Sends the request and waits for the reply's status and header fields;
    // the body is read from the Response. Fails with InvalidUrl or
    // InvalidInput for a request that cannot be sent as given, and with
    // HttpClientError when no reply comes (connection, TLS, proxy, time-out,
    // too many redirects). Cancelling the wait aborts the transfer and
    // throws boost::system::system_error (operation_aborted).
    Task<Result<Response>> send(Request request);

    const ClientOptions& options() const { return options_; }
    const std::optional<CoreError>& unusable_reason() const { return unusable_; }

    // ---- for transfers ----
    // The caches for requests run by engine `engine_index`.
    CURLSH* share(std::size_t engine_index) const { return shares_.at(engine_index); }
    curl_slist* resolve_list() const { return resolve_list_; }
    // The proxy (empty: none) for a URL of that kind, and the hosts that
    // bypass it.
    const std::string& proxy_for(bool https) const;
    const std::string& no_proxy() const { return env_.no_proxy; }

private:
    struct Private {};

public:
    Client(Private, ClientOptions options, std::optional<CoreError> unusable);

private:
    ClientOptions options_;
    SystemProxyEnv env_;
    std::optional<CoreError> unusable_;
    // One per engine, or one (the first engine's) with a cookie store.
    std::vector<CURLSH*> shares_;
    curl_slist* resolve_list_ = nullptr;
};

}  // namespace cloudapi::http_client
