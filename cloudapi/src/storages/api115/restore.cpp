#include "storages/api115/restore.hpp"

#include <utility>

#include "accounts/account_builders.hpp"
#include "storages/api115/cookie_jar.hpp"
#include "storages/api115/hex_text.hpp"
#include "storages/api115/settings.hpp"
#include "storages/login_records.hpp"
#include "kit/saturating.hpp"

namespace cloudapi::storages::api115 {

using accounts::CloudAPIConfig;
using accounts::register_account_builder;
using kit::Result;
using kit::fail;
using kit::saturating_add;
using vfs::provider::SharedProvider;

namespace {

constexpr std::uint64_t kYearSeconds = 365ull * 24 * 3600;

}  // namespace

Result<std::shared_ptr<Cloud115API>> restore_cloud115_api(std::span<const std::uint8_t> login_record,
                                                          std::string username,
                                                          std::shared_ptr<const Cloud115Cipher> cipher) {
    auto login = read_115_login_info(login_record);
    if (!login) return fail(std::move(login.error()));
    const auto expires = static_cast<std::int64_t>(
        std::min<std::uint64_t>(saturating_add(current_unix_seconds(), kYearSeconds), INT64_MAX));
    const std::pair<const char*, std::string> values[] = {
        {"CID", encode_hex(login->cid)},
        {"UID", login->uid},
        {"SEID", encode_hex(login->seid)},
        {"KID", encode_hex(login->kid)},
    };
    CookieJar jar;
    for (const auto& [name, value] : values) {
        StoredCookie cookie;
        cookie.name = name;
        cookie.value = value;
        cookie.domain = cookie_domain_115();
        cookie.path = "/";
        cookie.expires = expires;
        if (auto stored = jar.insert(std::move(cookie)); !stored) return fail(std::move(stored.error()));
    }
    auto api = Cloud115API::from_cookie_jar(jar, std::move(cipher));
    if (!api) return fail(std::move(api.error()));
    (*api)->set_username(std::move(username));
    return api;
}

void register_115_account_builder() {
    register_account_builder("115", [](std::span<const std::uint8_t> login_record,
                                       const CloudAPIConfig& config) -> Result<SharedProvider> {
        auto api = restore_cloud115_api(login_record, config.login_info.username, configured_cloud115_cipher());
        if (!api) return fail(std::move(api.error()));
        return SharedProvider(std::move(*api));
    });
}

}  // namespace cloudapi::storages::api115
