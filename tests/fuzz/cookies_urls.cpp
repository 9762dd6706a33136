// Cookie strings and addresses as users paste them and peers send them.
// The whole input is a pasted 115 cookie list (a browser export or a
// cookie header text) imported as the sign-in does, and a stored proxy
// record turned into the proxy the client would use. Taken as lines, the
// first is an address: prepared for a request with the second line as a
// query value, read as a WebDAV account address with the second line as
// the user name, and given the Cookie field built from the lines after it
// taken as Set-Cookie fields of its reply. A proxy record that reads must write and read back
// the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "storages/api115/cipher.hpp"
#include "storages/api115/cookie_jar.hpp"
#include "storages/api115/sign_in.hpp"
#include "storages/webdav/account_address.hpp"
#include "http_client/proxy.hpp"
#include "http_client/url.hpp"
#include "http_client/proxy_info.hpp"
#include "kit/strict_json.hpp"

namespace {

using cloudapi::http_client::describe_proxy_info;
using cloudapi::http_client::proxy_info_to_json;
using cloudapi::http_client::read_proxy_info;
using cloudapi::kit::parse_strict_json;

using namespace cloudapi;

// A fixed clock, so that an input always takes the same path.
constexpr std::int64_t kNow = 1'700'000'000;

std::string_view next_line(std::string_view& rest) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return line;
}

void read_proxy_record(std::string_view text) {
    auto value = parse_strict_json(text);
    if (!value) return;
    auto record = read_proxy_info(*value);
    if (!record) return;
    (void)describe_proxy_info(*record);
    (void)cloudapi::http_client::proxy_config_from_record(*record);
    auto again = read_proxy_info(proxy_info_to_json(*record));
    if (!again || *again != *record) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    static const auto cipher = std::make_shared<const cloudapi::storages::api115::Cloud115Cipher>();
    (void)cloudapi::storages::api115::import_edit_this_cookie(text, cipher);
    read_proxy_record(text);

    std::string_view rest = text;
    const std::string_view url = next_line(rest);
    const std::string_view second = next_line(rest);
    (void)cloudapi::http_client::prepare_url(url, {{"q", std::string(second)}});
    (void)cloudapi::storages::webdav::parse_webdav_address(url, second);

    cloudapi::storages::api115::CookieJar jar;
    for (std::string_view field = second; !field.empty() || !rest.empty(); field = next_line(rest)) {
        jar.store_set_cookie(field, url, kNow);
    }
    (void)jar.cookie_header_for(url, kNow);
    return 0;
}
