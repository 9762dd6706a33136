#include "support/planted_secrets.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "data_dir.hpp"
#include "logging.hpp"
#include "system_settings.hpp"

namespace cloudapi::testing {

std::vector<std::string> planted_secrets_in(const std::string& text) {
    std::vector<std::string> found;
    for (const auto& value : planted_secret_values()) {
        if (text.find(value) != std::string::npos) found.push_back(value);
    }
    return found;
}

void log_everything_to_files() {
    static const bool ready = [] {
        update_system_settings([](SystemSettings& s) { s.file_log_level = LogLevel::Trace; });
        return init_logging().has_value();
    }();
    if (!ready) throw std::runtime_error("logging to the log files could not start");
}

std::string logged_text() {
    flush_logging();
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(get_log_dir())) {
        if (entry.path().extension() != ".log") continue;
        std::ifstream in(entry.path());
        std::ostringstream content;
        content << in.rdbuf();
        text += content.str();
    }
    return text;
}

}  // namespace cloudapi::testing
