#include "http_client/client.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http_client/curl_global.hpp"
#include "http_client/engine.hpp"
#include "http_client/transfer.hpp"

namespace cloudapi::http_client {

using kit::CoreError;
using kit::ErrorKind;
using kit::FacilityError;
using kit::Result;
using kit::Task;
using kit::fail;

namespace {

// The caches a client keeps apart from every other client: its connections
// (so that host pins and proxies never leak into another client's
// requests), its DNS answers with its pins, its TLS sessions and its cookies.
CURLSH* make_share(bool cookies) {
    set_up_curl_once();
    CURLSH* share = curl_share_init();
    if (share == nullptr) return nullptr;
    bool ok = curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
              curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
              curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK &&
              (!cookies || curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE) == CURLSHE_OK);
    if (!ok) {
        curl_share_cleanup(share);
        return nullptr;
    }
    return share;
}

}  // namespace

Client::Client(Private, ClientOptions options, std::optional<CoreError> unusable)
    : options_(std::move(options)), unusable_(std::move(unusable)) {
    if (unusable_) return;
    // Starts the engine, which sets up curl's global state.
    Engine::instance();
    if (options_.proxy.mode == ProxyConfig::Mode::System) env_ = SystemProxyEnv::from_environment();
    for (const std::string& pin : options_.resolve) {
        curl_slist* grown = curl_slist_append(resolve_list_, pin.c_str());
        if (grown == nullptr) {
            unusable_ = CoreError(ErrorKind::OutOfMemory, "cannot build the http client");
            return;
        }
        resolve_list_ = grown;
    }
    const std::size_t shares = options_.cookie_store ? 1 : Engine::count();
    for (std::size_t i = 0; i < shares; ++i) {
        CURLSH* share = make_share(options_.cookie_store);
        if (share == nullptr) {
            unusable_ = CoreError(ErrorKind::HttpClientError, FacilityError{0, "cannot build the http client"});
            return;
        }
        shares_.push_back(share);
    }
}

std::shared_ptr<Client> Client::create(ClientOptions options) {
    return std::make_shared<Client>(Private{}, std::move(options), std::nullopt);
}

std::shared_ptr<Client> Client::unusable(ClientOptions options, CoreError reason) {
    return std::make_shared<Client>(Private{}, std::move(options), std::move(reason));
}

Client::~Client() {
    // Every transfer of this client has ended (each held the client), but
    // a share may only be let go of on the thread of its engine.
    for (std::size_t i = 0; i < shares_.size(); ++i) {
        if (Engine* engine = Engine::started(i)) {
            engine->post([share = shares_[i]] { curl_share_cleanup(share); });
        } else {
            // Its engine never ran: the share was never used.
            curl_share_cleanup(shares_[i]);
        }
    }
    if (resolve_list_ != nullptr) {
        Engine::instance().post([resolve = resolve_list_] { curl_slist_free_all(resolve); });
    }
}

const std::string& Client::proxy_for(bool https) const { return env_.proxy_for(https ? "https" : "http"); }

Task<Result<Response>> Client::send(Request request) {
    if (unusable_) co_return fail(*unusable_);
    // No curl handle exists before curl's global set-up.
    if (Engine& first = Engine::instance(); !first.ready()) co_await first.wait_ready();
    auto executor = co_await boost::asio::this_coro::executor;
    Engine& runs_it = options_.cookie_store ? Engine::instance().claim() : Engine::least_busy();
    auto transfer = std::make_shared<Transfer>(shared_from_this(), executor, runs_it);
    if (auto configured = transfer->configure(std::move(request)); !configured) {
        runs_it.unclaim();
        co_return fail(std::move(configured.error()));
    }
    auto initiation = [transfer](auto handler) { transfer->start(std::move(handler)); };
    std::optional<Result<Response>> head =
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, Transfer::HeadSignature>(
            initiation, boost::asio::use_awaitable);
    co_return std::move(*head);
}

}  // namespace cloudapi::http_client
