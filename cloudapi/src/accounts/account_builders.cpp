/*
 * Keeps one process-wide map from storage kind to builder, with a mutex held for each lookup and
 * change. Registering a kind again replaces its builder.
 */
#include "accounts/account_builders.hpp"

#include <map>
#include <mutex>
#include <utility>

namespace cloudapi::accounts {

namespace {

struct BuilderTable {
    std::mutex mutex;
    std::map<std::string, AccountBuilder, std::less<>> builders;
};

BuilderTable& builder_table() {
    static BuilderTable table;
    return table;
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
    // Returns a copy, so the caller runs the builder after the lock is released.
    return found->second;
}

}  // namespace cloudapi::accounts
