// The table of account builders: one function per storage kind that turns a
// saved account record back into a live storage at start-up. Each storage
// adds its own builder (start-up calls them all) before the saved accounts
// are restored; a record whose
// kind has no builder is kept in the registry files untouched.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "accounts/cloud_api_records.hpp"
#include "vfs/provider/api.hpp"
#include "kit/core_error.hpp"

namespace cloudapi::accounts {

using kit::Result;

// Builds the storage of one saved account from its decrypted login record
// (the bytes the storage's save_to_messagepack produced) and the whole record.
// A record that cannot be used fails; the caller logs it and keeps the record.
using AccountBuilder = std::function<Result<vfs::provider::SharedProvider>(
    std::span<const std::uint8_t> login_record, const CloudAPIConfig& record)>;

// Adds or replaces the builder of a storage kind (the storage's api_name,
// compared byte for byte).
void register_account_builder(std::string kind, AccountBuilder builder);

// The builder of a kind, if one is registered.
std::optional<AccountBuilder> find_account_builder(std::string_view kind);

}  // namespace cloudapi::accounts
