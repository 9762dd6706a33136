#include "vfs/entry/account_names.hpp"

#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>

namespace cloudapi::vfs::entry {

namespace {

using NameView = std::pair<std::string_view, std::string_view>;

struct ByNames {
    using is_transparent = void;
    static NameView view(const AccountNames& names) { return {names.api_name, names.api_user}; }
    static NameView view(const NameView& names) { return names; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
        return view(a) < view(b);
    }
};

struct Interned {
    std::shared_mutex mutex;
    // Set nodes never move, so the references handed out stay valid.
    std::set<AccountNames, ByNames> names;
};

Interned& interned() {
    // Never destroyed: entries held by other statics may be destroyed after it.
    static Interned* table = new Interned;
    return *table;
}

}  // namespace

const AccountNames& intern_account_names(std::string_view api_name, std::string_view api_user) {
    Interned& table = interned();
    const NameView key{api_name, api_user};
    {
        std::shared_lock lock(table.mutex);
        if (const auto it = table.names.find(key); it != table.names.end()) return *it;
    }
    std::unique_lock lock(table.mutex);
    return *table.names.emplace(AccountNames{std::string(api_name), std::string(api_user)}).first;
}

}  // namespace cloudapi::vfs::entry
