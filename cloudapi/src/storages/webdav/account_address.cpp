/*
 * Derives an account's normalised address, path and user from what was typed, and builds its Basic
 * authorization value. Parsing runs in stages: the text is prepared and checked, parsed by Boost,
 * then normalised in place. The result's parts are taken only after that, so they agree with each
 * other. A failure in either of the first two stages returns a UrlParse error.
 */
#include "storages/webdav/account_address.hpp"

#include <algorithm>
#include <cctype>

#include <boost/beast/core/detail/base64.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "http_client/url.hpp"

namespace cloudapi::storages::webdav {

using kit::CoreError;
using kit::ErrorKind;
using kit::FacilityError;
using kit::Result;

namespace {

CoreError address_error(std::string text) {
    return CoreError(ErrorKind::UrlParse, FacilityError{0, std::move(text)});
}

std::string_view without_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

// The unsigned char parameter matters: tolower is undefined for negative values other than EOF,
// which a plain char may hold.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

Result<WebDavAccountAddress> parse_webdav_address(std::string_view server_url,
                                                  std::string_view username) {
    // Bytes a URL cannot hold (spaces, non-ASCII) are encoded as browsers
    // do; the scheme and host checks come with it.
    auto prepared = http_client::prepare_url(server_url, {});
    if (!prepared) return std::unexpected(address_error(prepared.error().display()));
    auto parsed = boost::urls::parse_uri(prepared->text);
    if (!parsed) return std::unexpected(address_error(parsed.error().message()));
    boost::urls::url url(*parsed);
    url.set_scheme(lower(url.scheme()));
    url.set_encoded_host(lower(url.encoded_host()));
    const bool default_port =
        url.has_port() && ((url.scheme_id() == boost::urls::scheme::http && url.port_number() == 80) ||
                           (url.scheme_id() == boost::urls::scheme::https && url.port_number() == 443));
    if (default_port || (url.has_port() && url.port().empty())) url.remove_port();

    WebDavAccountAddress address;
    address.server_url = std::string(without_trailing_slashes(url.buffer()));
    address.root = std::string(without_trailing_slashes(url.encoded_path()));
    address.user = std::string(username) + "@" + std::string(url.encoded_host());
    if (url.has_port()) address.user += "-" + std::string(url.port());
    // The root's leading "/" becomes the joining "-", so an empty root adds nothing.
    std::string path_part = address.root;
    std::replace(path_part.begin(), path_part.end(), '/', '-');
    address.user += path_part;
    return address;
}

std::string basic_auth_header(std::string_view username, std::string_view password) {
    const std::string plain = std::string(username) + ":" + std::string(password);
    // The buffer must have its full size before encode writes into it: the 5 bytes of "me:pw" take
    // 8 characters, padding included.
    std::string encoded(boost::beast::detail::base64::encoded_size(plain.size()), '\0');
    encoded.resize(boost::beast::detail::base64::encode(encoded.data(), plain.data(), plain.size()));
    return "Basic " + encoded;
}

}  // namespace cloudapi::storages::webdav
