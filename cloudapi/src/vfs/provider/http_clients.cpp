// The shared HTTP clients that storages hand out.
#include "vfs/provider/api.hpp"
#include "vfs/provider/base_fs_api.hpp"
#include "http_client/http_client.hpp"

namespace cloudapi::vfs::provider {

using http_client::get_http_client;

// The default for storages that do not override it; no proxy is passed on.
SharedHttpClient CloudProvider::http_client() const { return get_http_client(true, true); }

SharedHttpClient CloudProvider::download_http_client(bool with_timeout) const {
    return get_http_client(with_timeout, false);
}

// The settings are read on each call, so a changed api_proxy counts from the next request for a
// client.
SharedHttpClient BaseFsApi::http_client() const {
    return get_http_client(true, true, shared_->downloader_config.get().api_proxy);
}

// Uses data_proxy, so transfers can take another route than API requests.
SharedHttpClient BaseFsApi::download_http_client(bool with_timeout) const {
    return get_http_client(with_timeout, false, shared_->downloader_config.get().data_proxy);
}

}  // namespace cloudapi::vfs::provider
