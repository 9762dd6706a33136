// The download address in a 115 answer that maps file ids to their records,
// each record carrying the address as {"url": {"url": text}}.
#pragma once

#include <optional>
#include <string>

#include "kit/strict_json.hpp"

namespace cloudapi::storages::api115_common {

using kit::OrderedJson;

struct PickedAddress {
    // The member's key: the file id.
    std::string key;
    std::string url;
};

// Of the members of `answer`, in ascending byte order of their keys, the
// first whose record carries an address; none when none does or `answer`
// is no object.
std::optional<PickedAddress> first_download_address(const OrderedJson& answer);

}  // namespace cloudapi::storages::api115_common
