/*
 * Caches one client per key of two flags and a proxy record, and builds it when first asked for. A
 * request for a client goes from the free function to the single static pool, which looks in its
 * map and, on a miss, joins the shared options to the proxy path worked out from the record. The
 * pool's lock guards the map.
 */
#include "http_client/http_client.hpp"

#include <chrono>
#include <mutex>

#include "http_client/engine.hpp"
#include "kit/logging/logging.hpp"
#include "settings/system_settings.hpp"
#include "kit/seeded_hash.hpp"

namespace cloudapi::http_client {

using kit::Throttler;
using kit::mix_hash;
using settings::get_system_settings;

namespace {

constexpr std::chrono::seconds kSharedTimeout{60};
constexpr unsigned kSharedMaxRedirects = 5;

// The client keeps a pointer to the limiter, so the limiter must outlive it. A record that gives
// no proxy path still yields a client, and the pool caches that one like the others.
std::shared_ptr<HttpClient> build_client(bool with_timeout, bool follow_redirects,
                                         const CloudAPIProxyInfo& record, Throttler& upload_limiter) {
    HttpClientOptions options = shared_client_options(with_timeout, follow_redirects);
    // Every upload of every storage goes through these clients.
    options.upload_limiter = &upload_limiter;
    auto proxy = proxy_config_from_record(record);
    if (!proxy) {
        TV_WARN("cloudapi::http_client", "{}", proxy.error().display());
        return HttpClient::unusable(std::move(options), std::move(proxy.error()));
    }
    options.proxy = std::move(*proxy);
    return HttpClient::create(std::move(options));
}

}  // namespace

HttpClientOptions shared_client_options(bool with_timeout, bool follow_redirects) {
    HttpClientOptions options;
    if (with_timeout) options.timeout = kSharedTimeout;
    options.max_redirects = follow_redirects ? kSharedMaxRedirects : 0;
    return options;
}

std::size_t HttpClientPool::KeyHash::operator()(const Key& key) const {
    // The two flags fill separate bits, giving 0 to 3: no time-out with redirects followed is 2.
    std::uint64_t flags = (key.with_timeout ? 1u : 0u) | (key.follow_redirects ? 2u : 0u);
    return static_cast<std::size_t>(mix_hash(hash_proxy_info(key.proxy) ^ flags));
}

// The settings are read once, here. A download limit of 512 becomes 524288 bytes per second.
HttpClientPool::HttpClientPool()
    : download_throttler_(get_system_settings().max_download_speed_kbyps * 1024.0, 1),
      upload_throttler_(get_system_settings().max_upload_speed_kbyps * 1024.0, 1) {}

std::shared_ptr<HttpClient> HttpClientPool::get(bool with_timeout, bool follow_redirects,
                                                const std::optional<CloudAPIProxyInfo>& proxy) {
    // An absent proxy turns into the default record, so it shares a client with callers who pass
    // that record explicitly.
    Key key{with_timeout, follow_redirects, proxy.value_or(CloudAPIProxyInfo{})};
    {
        std::shared_lock lock(mutex_);
        if (auto it = clients_.find(key); it != clients_.end()) return it->second;
    }
    std::unique_lock lock(mutex_);
    // Another thread may have added the client between the release of the shared lock and this
    // one, so the map is searched again.
    if (auto it = clients_.find(key); it != clients_.end()) return it->second;
    // Built under the exclusive lock, so two threads cannot build the same client. It reads the
    // key's proxy, which is why the key is moved only afterwards.
    auto client = build_client(with_timeout, follow_redirects, key.proxy, upload_throttler_);
    clients_.emplace(std::move(key), client);
    return client;
}

HttpClientPool& http_client_pool() {
    static HttpClientPool pool;
    return pool;
}

void start_http_client() { Engine::start_all(); }

std::shared_ptr<HttpClient> get_http_client(bool with_timeout, bool follow_redirects,
                                            const std::optional<CloudAPIProxyInfo>& proxy) {
    return http_client_pool().get(with_timeout, follow_redirects, proxy);
}

}  // namespace cloudapi::http_client
