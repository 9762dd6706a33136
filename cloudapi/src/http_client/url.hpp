// The URL a request is sent to.
#pragma once

#include <string>
#include <string_view>

#include "kit/core_error.hpp"
#include "http_client/request.hpp"

namespace cloudapi::http_client {

using kit::Result;

struct PreparedUrl {
    std::string text;
    bool https = false;
};

// Checks that `url` is an absolute http or https URL with a host, encodes
// bytes a URL cannot hold as they are (spaces, non-ASCII, quotes, ...), drops
// the fragment and appends `query` to its query. InvalidUrl otherwise; the
// error text never holds the URL, which may carry credentials.
Result<PreparedUrl> prepare_url(std::string_view url, const FormFields& query);

}  // namespace cloudapi::http_client
