// Helpers shared by the storage tests: the text the log files hold so far,
// and a storage registered for the length of a test.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "vfs/provider/cloud_api_registry.hpp"
#include "kit/data_dir.hpp"
#include "kit/logging/logging.hpp"
#include "settings/log_levels.hpp"
#include "settings/system_settings.hpp"

namespace cloudapi::testing {

using cloudapi::kit::get_log_dir;
using cloudapi::kit::logging::flush_logging;
using cloudapi::kit::logging::init_logging;
using cloudapi::settings::LogLevel;
using cloudapi::settings::SystemSettings;
using cloudapi::settings::settings_log_levels;
using cloudapi::settings::update_system_settings;
using cloudapi::vfs::provider::cloud_api_registry;

// Turns on the log files at the lowest level (once per test binary).
inline void enable_file_logging() {
    static const bool ready = [] {
        update_system_settings([](SystemSettings& s) { s.file_log_level = LogLevel::Trace; });
        kit::logging::set_level_sources(settings_log_levels());
        return init_logging().has_value();
    }();
    ASSERT_TRUE(ready);
}

// Everything written to the log files so far.
inline std::string logged_text() {
    flush_logging();
    std::string text;
    const auto folder = get_log_dir();
    for (const auto& file : std::filesystem::recursive_directory_iterator(folder)) {
        if (!file.is_regular_file()) continue;
        std::ifstream in(file.path(), std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        text += out.str();
    }
    return text;
}

// Registers a storage under its own key at a folder path until destroyed.
class ScopedRegistration {
public:
    ScopedRegistration(vfs::provider::SharedProvider storage, std::string dir_name)
        : name_(storage->api_name()), user_(storage->api_user()) {
        cloud_api_registry().insert(std::move(storage), std::move(dir_name));
    }
    ScopedRegistration(const ScopedRegistration&) = delete;
    ScopedRegistration& operator=(const ScopedRegistration&) = delete;
    ~ScopedRegistration() { cloud_api_registry().remove(name_, user_); }

private:
    std::string name_;
    std::string user_;
};

}  // namespace cloudapi::testing
