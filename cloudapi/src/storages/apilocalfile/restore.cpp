/*
 * Connects the saved login record of a local folder to the account builders, so that the record's
 * bytes alone yield a ready provider.
 */
#include "storages/apilocalfile/restore.hpp"

#include <utility>

#include "accounts/account_builders.hpp"
#include "storages/apilocalfile.hpp"

namespace cloudapi::storages::apilocalfile {

using accounts::CloudAPIConfig;
using accounts::register_account_builder;
using kit::Result;
using vfs::provider::SharedProvider;

namespace {

// The signature is the one the registration takes; the configuration goes unread, and a decoding
// error is passed on unchanged.
Result<SharedProvider> build_local_fs_account(std::span<const std::uint8_t> login_record, const CloudAPIConfig&) {
    auto storage = LocalFsAPI::from_login_record(login_record);
    if (!storage) return std::unexpected(storage.error());
    return SharedProvider(std::move(*storage));
}

}  // namespace

void register_local_fs_account_builder() { register_account_builder("LocalFsAPI", build_local_fs_account); }

}  // namespace cloudapi::storages::apilocalfile
