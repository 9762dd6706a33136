// Reply bodies made text as the HTTP client does: the input's first line
// is the Content-Type value (or, when empty, no Content-Type at all), the
// rest is the body. Whatever the charset, the text that comes out must be
// valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "http_client/text_decode.hpp"
#include "kit/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace cloudapi::http_client;
    using cloudapi::http_client::content_type_charset;
    using cloudapi::http_client::decode_body_text;
    using cloudapi::http_client::repair_utf8;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t line_end = input.find('\n');
    const std::string_view header = input.substr(0, line_end);
    const std::string body(line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1));
    (void)content_type_charset(header);
    const std::optional<std::string_view> content_type =
        header.empty() ? std::nullopt : std::optional<std::string_view>(header);
    if (!cloudapi::kit::is_valid_utf8(decode_body_text(body, content_type))) std::abort();
    if (!cloudapi::kit::is_valid_utf8(repair_utf8(std::string(input)))) std::abort();
    return 0;
}
