/*
 * Rebuilds a 189 account provider from its saved login record and registers that step under the
 * service's name; a record that cannot be read passes its own error on and creates no provider.
 */
#include "storages/api189/restore.hpp"

#include <utility>

#include "accounts/account_builders.hpp"
#include "storages/api189/cloud189_api.hpp"

namespace cloudapi::storages::api189 {

using accounts::CloudAPIConfig;
using accounts::register_account_builder;
using kit::Result;
using kit::fail;
using vfs::provider::SharedProvider;

Result<SharedProvider> restore_189_api(std::span<const std::uint8_t> login_record, const CloudAPIConfig&) {
    auto record = read_189_login_info(login_record);
    if (!record) return fail(std::move(record.error()));
    // Copied before the call below, which moves the whole record into the provider; the name must
    // not be read from the record after that.
    std::string user = record->user_name;
    return SharedProvider(
        std::make_shared<Cloud189API>(std::move(user), std::move(*record), cloud189_hosts_from_environment()));
}

void register_189_account_builder() { register_account_builder(kCloud189Name, restore_189_api); }

}  // namespace cloudapi::storages::api189
