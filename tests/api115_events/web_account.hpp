// A 115 web account object built from session cookies, as a restored or
// signed-in account is, with cipher constants made for the test.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "api/api115/cloud115_api.hpp"
#include "api/api115/cookie_jar.hpp"

namespace cloudapi::testing {

inline std::shared_ptr<api::Cloud115API> web_account(const std::string& uid_cookie,
                                                     std::shared_ptr<const api::api115::Cloud115Cipher> cipher) {
    api::api115::CookieJar jar;
    for (const auto& [name, value] : {std::pair<const char*, std::string>{"CID", "c1"},
                                      {"UID", uid_cookie}, {"SEID", "5e"}, {"KID", "ab"}}) {
        api::api115::StoredCookie cookie;
        cookie.name = name;
        cookie.value = value;
        cookie.domain = "115.com";
        EXPECT_TRUE(jar.insert(std::move(cookie)));
    }
    auto account = api::Cloud115API::from_cookie_jar(jar, std::move(cipher));
    EXPECT_TRUE(account) << account.error().display();
    return account ? *account : nullptr;
}

}  // namespace cloudapi::testing
