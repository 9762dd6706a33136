// The storage names of entries, kept once per account.
//
// Every Entry names its storage by (api_name, api_user). A tree holds
// millions of entries of a handful of accounts, so each handle points at one
// shared, never-changing copy of the pair instead of carrying two strings.
#pragma once

#include <string>
#include <string_view>

namespace cloudapi::vfs::entry {

struct AccountNames {
    std::string api_name;
    std::string api_user;
};

// The one copy of this pair. It lives until exit: accounts are few, and an
// entry may outlive the registration of its storage.
const AccountNames& intern_account_names(std::string_view api_name, std::string_view api_user);

}  // namespace cloudapi::vfs::entry
