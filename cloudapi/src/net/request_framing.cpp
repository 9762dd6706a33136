#include "net/request_framing.hpp"

#include <string_view>

namespace cloudapi::net {

namespace {

std::string_view trimmed_field(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool is_chunked(std::string_view value) {
    constexpr std::string_view kChunked = "chunked";
    value = trimmed_field(value);
    if (value.size() != kChunked.size()) return false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kChunked[i]) return false;
    }
    return true;
}

}  // namespace

bool request_framing_is_sound(const HeaderMap& headers, HttpVersion version) {
    auto codings = headers.get_all("transfer-encoding");
    if (codings.empty()) return true;
    // HTTP/1.0 has no chunked framing: a peer that sends it anyway may
    // mean a body the next hop would not see.
    if (version != HttpVersion::Http11) return false;
    return codings.size() == 1 && is_chunked(codings.front()) && !headers.contains("content-length");
}

}  // namespace cloudapi::net
