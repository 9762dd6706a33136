/*
 * Tries the configured path first and collects filesystem errors in an error code, so a failed
 * check leads to the next choice instead of an exception.
 */
#include "web/web_root.hpp"

#include <system_error>

namespace cloudapi::web {

std::filesystem::path resolve_web_root(const std::string& www_root) {
    std::filesystem::path configured(www_root);
    std::error_code ec;
    if (std::filesystem::exists(configured, ec) && !ec) {
        return configured;
    }
    auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return "wwwroot";
    }
    return executable.parent_path() / "wwwroot";
}

}  // namespace cloudapi::web
