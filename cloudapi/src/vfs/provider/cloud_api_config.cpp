/*
 * Formats the download settings as one line of text, with the fields in the order the struct
 * declares them.
 */
#include "vfs/provider/cloud_api_config.hpp"

#include <fmt/format.h>

#include "kit/text_forms.hpp"

namespace cloudapi::vfs::provider {

using http_client::CloudAPIProxyInfo;
using http_client::describe_proxy_info;
using kit::debug_optional;

std::string debug_text(const CloudAPIDownloaderConfig& config) {
    // A missing proxy prints as None, a present one as Some(...) around its description.
    const auto proxy = [](const std::optional<CloudAPIProxyInfo>& p) {
        return p ? "Some(" + describe_proxy_info(*p) + ")" : std::string("None");
    };
    // Placeholders are matched by position, so a new field needs its place in both the text and
    // the arguments. Doubled braces print as single ones, and fmt prints the uint8_t thread counts
    // as numbers.
    return fmt::format(
        "CloudAPIDownloaderConfig {{ max_download_threads: {}, min_read_length_kb: {}, "
        "default_read_length_kb: {}, max_buffer_pool_size_mb: {}, max_queries_per_second: {}, "
        "force_ipv4: {}, api_proxy: {}, data_proxy: {}, custom_ua_string: {}, "
        "max_upload_threads: {} }}",
        config.max_download_threads, config.min_read_length_kb, config.default_read_length_kb,
        config.max_buffer_pool_size_mb, config.max_queries_per_second, config.force_ipv4,
        proxy(config.api_proxy), proxy(config.data_proxy), debug_optional(config.custom_ua_string),
        config.max_upload_threads);
}

}  // namespace cloudapi::vfs::provider
