// The secret redactor (kit/redact.hpp) as the HTTP client and the storages
// use it, and what only requests add: their form fields, and the limit of
// a refusal's body.
#pragma once

#include <cstddef>
#include <string>

#include "http_client/request.hpp"
#include "kit/redact.hpp"

namespace cloudapi::http_client {

using cloudapi::kit::address_without_query;
using cloudapi::kit::cut_text;
using cloudapi::kit::is_secret_name;
using cloudapi::kit::kRedacted;
using cloudapi::kit::kReplyExcerptLimit;
using cloudapi::kit::redact_text;
using cloudapi::kit::reply_excerpt;
using cloudapi::kit::scrub_values;

// The most of a refusal's body read only to look at its error code and
// quote it; a longer body fails the read with TooLarge.
inline constexpr std::size_t kRefusalReadLimit = 1024 * 1024;

// [("name", "value"), ...] in debug notation, secret values masked.
std::string redacted_pairs(const FormFields& fields);

}  // namespace cloudapi::http_client
