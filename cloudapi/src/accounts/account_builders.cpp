#include "accounts/account_builders.hpp"

#include <map>
#include <mutex>
#include <utility>

#include "storages/api123/restore.hpp"
#include "storages/apilocalfile.hpp"

namespace cloudapi {

namespace {

struct BuilderTable {
    std::mutex mutex;
    std::map<std::string, AccountBuilder, std::less<>> builders;
};

BuilderTable& builder_table() {
    static BuilderTable table;
    return table;
}

Result<api::SharedProvider> build_local_fs_account(std::span<const std::uint8_t> login_record,
                                                   const CloudAPIConfig&) {
    auto storage = api::LocalFsAPI::from_login_record(login_record);
    if (!storage) return std::unexpected(storage.error());
    return api::SharedProvider(std::move(*storage));
}

}  // namespace

void register_account_builder(std::string kind, AccountBuilder builder) {
    auto& table = builder_table();
    std::lock_guard lock(table.mutex);
    table.builders.insert_or_assign(std::move(kind), std::move(builder));
}

std::optional<AccountBuilder> find_account_builder(std::string_view kind) {
    auto& table = builder_table();
    std::lock_guard lock(table.mutex);
    const auto found = table.builders.find(kind);
    if (found == table.builders.end()) return std::nullopt;
    return found->second;
}

void register_builtin_account_builders() {
    register_account_builder("LocalFsAPI", build_local_fs_account);
    api::register_cloud123_account_builder();
}

}  // namespace cloudapi
