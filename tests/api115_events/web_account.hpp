// A 115 web account object built from session cookies, as a restored or
// signed-in account is, with cipher constants made for the test.
#pragma once

#include <memory>
#include <string>

#include "storages/api115/cloud115_api.hpp"
#include "support/fake_115web.hpp"

namespace cloudapi::testing {

inline std::shared_ptr<storages::api115::Cloud115API> web_account(const std::string& uid_cookie,
                                                     std::shared_ptr<const storages::api115::Cloud115Cipher> cipher) {
    return cookie_session_account({{"CID", "c1"}, {"UID", uid_cookie}, {"SEID", "5e"}, {"KID", "ab"}},
                                  std::move(cipher));
}

}  // namespace cloudapi::testing
