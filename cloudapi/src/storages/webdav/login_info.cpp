/*
 * Turns a login record into MessagePack bytes and back, and into a text fit for logs. Writing and
 * reading meet only through the order of the three fields, which the field table, the written
 * array and the indexes used on reading must share.
 */
#include "storages/webdav/login_info.hpp"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "storages/msgpack_record.hpp"
#include "kit/text_forms.hpp"

namespace cloudapi::storages::webdav {

using kit::Result;
using kit::debug_quoted;

namespace {

// Position counts here: entry 0 is read back as f[0], and encode_webdav_login_info writes the same
// order. A swapped pair would still decode, since all three are texts, but into the wrong members.
constexpr std::array kFields = {
    FieldSpec{"server_url", FieldKind::Text, Missing::Required},
    FieldSpec{"username", FieldKind::Text, Missing::Required},
    FieldSpec{"password", FieldKind::Text, Missing::Required},
};
constexpr RecordSpec kRecord{"LoginInfo", kFields};

}  // namespace

std::vector<std::uint8_t> encode_webdav_login_info(const WebDavLoginInfo& record) {
    // nlohmann writes every string with the shortest header for its length.
    return nlohmann::json::to_msgpack(
        nlohmann::json::array({record.server_url, record.username, record.password}));
}

Result<WebDavLoginInfo> read_webdav_login_info(std::span<const std::uint8_t> bytes) {
    auto fields = decode_record(kRecord, bytes);
    if (!fields) return std::unexpected(std::move(fields.error()));
    auto& f = *fields;
    return WebDavLoginInfo{std::get<std::string>(std::move(f[0])),
                           std::get<std::string>(std::move(f[1])),
                           std::get<std::string>(std::move(f[2]))};
}

std::string debug_text(const WebDavLoginInfo& record) {
    // Doubled braces print as single ones.
    return fmt::format("LoginInfo {{ server_url: {}, username: {}, password: <{} bytes> }}",
                       debug_quoted(record.server_url), debug_quoted(record.username),
                       record.password.size());
}

}  // namespace cloudapi::storages::webdav
