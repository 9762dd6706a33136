// An account's download settings and proxies as the API messages
// `CloudApiConfig` and `ProxyInfo` (GetCloudAPIConfig, SetCloudAPIConfig).
#pragma once

#include "vfs/provider/cloud_api_config.hpp"
#include "http_client/proxy_info.hpp"
#include "tavrin.pb.h"

namespace cloudapi::grpc_server {

using http_client::CloudAPIProxyInfo;
using vfs::provider::CloudAPIDownloaderConfig;

tavrin::ProxyInfo proxy_info_message(const CloudAPIProxyInfo& proxy);

// The low 8 bits of the type choose it (4 to 255 are Http); the low 16 bits
// of the port are kept.
CloudAPIProxyInfo proxy_info_from_message(const tavrin::ProxyInfo& message);

// `max_read_length_kb` is not kept and reads 0; `max_upload_threads` is
// always present; proxies and the user agent when the record has them.
tavrin::CloudApiConfig cloud_api_config_message(const CloudAPIDownloaderConfig& config);

// The two thread counts keep their low 8 bits; an absent upload count is 2;
// `max_read_length_kb` is ignored; an absent proxy is no proxy record.
CloudAPIDownloaderConfig downloader_config_from_message(const tavrin::CloudApiConfig& message);

}  // namespace cloudapi::grpc_server
