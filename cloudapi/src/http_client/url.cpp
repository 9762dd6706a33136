/*
 * Turns a caller's URL text into the form a request uses. Bytes are escaped first, so that the
 * strict parser sees only what it accepts; the parsed result is then checked for scheme and host,
 * loses its fragment and gains the form fields.
 */
#include "http_client/url.hpp"

#include <cstring>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace cloudapi::http_client {

using kit::ErrorKind;
using kit::Result;
using kit::fail;

namespace {

// Bytes that browsers and the URL standard encode on the fly rather than
// refuse; everything else is left to the strict parser.
bool needs_encoding(unsigned char u) {
    // strchr also finds the zero that ends its list, so without the test for 0 a null byte would
    // match.
    return u >= 0x80 || u == ' ' || (u != 0 && std::strchr("\"<>`{}|\\^", u) != nullptr);
}

}  // namespace

Result<PreparedUrl> prepare_url(std::string_view url, const FormFields& query) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(url.size());
    for (char c : url) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return fail(ErrorKind::InvalidUrl, "the url holds a control character");
        // A space becomes %20, and the two UTF-8 bytes C3 A9 become %C3%A9. A '%' passes
        // unchanged, so escapes already in the text are not doubled.
        if (needs_encoding(u)) {
            text += '%';
            text += kHex[u >> 4];
            text += kHex[u & 0x0f];
        } else {
            text += c;
        }
    }
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return fail(ErrorKind::InvalidUrl, "the url cannot be parsed: " + parsed.error().message());
    boost::urls::url result(*parsed);
    if (result.scheme_id() != boost::urls::scheme::http && result.scheme_id() != boost::urls::scheme::https) {
        return fail(ErrorKind::InvalidUrl, "only http and https urls are accepted, not " +
                                               std::string(result.scheme()));
    }
    if (!result.has_authority() || result.encoded_host().empty()) {
        return fail(ErrorKind::InvalidUrl, "the url has no host");
    }
    result.remove_fragment();
    if (!query.empty()) {
        // The query is read and set in encoded form to keep its escapes: a=1 and a field b=2 give
        // a=1&b=2.
        std::string joined(result.encoded_query());
        if (!joined.empty()) joined += '&';
        joined += encode_form(query);
        result.set_encoded_query(joined);
    }
    return PreparedUrl{std::string(result.buffer()), result.scheme_id() == boost::urls::scheme::https};
}

}  // namespace cloudapi::http_client
