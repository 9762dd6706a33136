/*
 * Keeps the process's data folder in one lazily built slot behind a reader-writer lock, so callers
 * get copies and a replacement reaches only later calls, the log folder included.
 */
#include "kit/data_dir.hpp"

#include <mutex>
#include <shared_mutex>

#include "kit/env_tunables.hpp"

namespace cloudapi::kit {

namespace {

struct DataDir {
    std::shared_mutex mutex;
    std::filesystem::path path;
};

DataDir& data_dir_slot() {
    // Initialised once even under concurrent first calls. A first call to set_data_dir also
    // resolves the environment, then overwrites the result.
    static DataDir slot{{}, resolve_data_dir(env_text("TAVRIN_HOME"), env_text("HOME"))};
    return slot;
}

}  // namespace

std::filesystem::path resolve_data_dir(const std::optional<std::string>& tavrin_home,
                                       const std::optional<std::string>& user_profile) {
    if (tavrin_home)
        return std::filesystem::path(*tavrin_home);
    std::filesystem::path base(user_profile ? *user_profile : std::string("./"));
    return base / COMPANY_NAME / PRODUCT_NAME;
}

std::filesystem::path get_data_dir() {
    auto& slot = data_dir_slot();
    std::shared_lock lock(slot.mutex);
    return slot.path;
}

void set_data_dir(std::filesystem::path dir) {
    auto& slot = data_dir_slot();
    std::unique_lock lock(slot.mutex);
    slot.path = std::move(dir);
}

std::filesystem::path get_log_dir() {
    return get_data_dir() / "log";
}

}  // namespace cloudapi::kit
