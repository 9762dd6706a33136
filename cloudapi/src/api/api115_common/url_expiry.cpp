/*
 * Finds the first query parameter t that is a plain decimal number and converts its Unix seconds
 * to FILETIME, ignoring the fragment.
 */
#include "api/api115_common/url_expiry.hpp"

#include <charconv>
#include <cstdint>

namespace cloudapi::api::cloud115 {

std::optional<FileTime> parse_url_expire_time(std::string_view url) {
    const auto question = url.find('?');
    if (question == std::string_view::npos) return std::nullopt;
    std::string_view query = url.substr(question + 1);
    if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (!pair.starts_with("t=")) continue;
        const std::string_view value = pair.substr(2);
        std::uint64_t seconds = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds, 10);
        // The whole value must be digits: "t=12x" or an empty "t=" is passed over, and a later t
        // can still match.
        if (value.empty() || ec != std::errc{} || end != value.data() + value.size()) continue;
        // Checked before multiplying so the result cannot wrap; a number this large ends the
        // search.
        if (seconds > (UINT64_MAX - kUnixEpochFileTime) / kFileTimeTicksPerSecond) return std::nullopt;
        return kUnixEpochFileTime + seconds * kFileTimeTicksPerSecond;
    }
    return std::nullopt;
}

}  // namespace cloudapi::api::cloud115
