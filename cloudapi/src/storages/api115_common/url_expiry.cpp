/*
 * Takes the end time of a link from its query and turns Unix seconds into file time ticks; a URL
 * that does not parse gives none.
 */
#include "storages/api115_common/url_expiry.hpp"

#include <charconv>
#include <cstdint>

#include <boost/url/parse.hpp>

namespace cloudapi::storages::api115_common {

using kit::FileTime;
using kit::kFileTimeTicksPerSecond;
using kit::kUnixEpochFileTime;

std::optional<FileTime> parse_url_expire_time(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return std::nullopt;
    // Keys and values decoded as form fields: escapes decoded, "+" a space.
    boost::urls::encoding_opts form;
    form.space_as_plus = true;
    for (const auto param : parsed->params(form)) {
        if (param.key != "t" || !param.has_value) continue;
        std::string_view value = param.value;
        if (value.starts_with('+')) value.remove_prefix(1);
        std::uint64_t seconds = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds, 10);
        // An unreadable value skips just its own pair, so in "t=abc&t=100" the second one counts.
        // An escaped plus, "%2B100", reads as 100; a bare plus has become a space, which
        // from_chars does not skip, so that pair is passed over.
        if (value.empty() || value.front() == '-' || ec != std::errc{} || end != value.data() + value.size()) continue;
        // Beyond the time range: no usable expiry.
        if (seconds > (UINT64_MAX - kUnixEpochFileTime) / kFileTimeTicksPerSecond) return std::nullopt;
        return kUnixEpochFileTime + seconds * kFileTimeTicksPerSecond;
    }
    return std::nullopt;
}

}  // namespace cloudapi::storages::api115_common
