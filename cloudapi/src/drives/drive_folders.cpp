/*
 * Copies the mount points out of the manager, then compares their resolved folders with the
 * resolved target and returns the first that holds it.
 */
#include "drives/drive_folders.hpp"

#include <mutex>
#include <shared_mutex>
#include <vector>

#include "drives/mount_manager.hpp"
#include "drives/mount_point.hpp"

namespace cloudapi::drives {

std::optional<std::string> mounted_drive_holding(const std::filesystem::path& folder) {
    // Filled under the shared lock so that the disk access below runs without it and a slow disk
    // does not hold up users of the manager.
    std::vector<std::string> mounted;
    {
        MountManager& manager = mount_manager();
        std::shared_lock guard(manager.lock);
        for (const auto& [point, entry] : manager.mount_points) {
            if (entry.host) mounted.push_back(point);
        }
    }
    if (mounted.empty()) return std::nullopt;
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(folder, ec);
    if (ec) return std::nullopt;
    auto target = mount_point_folder(absolute.string());
    if (!target) return std::nullopt;
    for (const std::string& point : mounted) {
        const auto drive = mount_point_folder(point);
        if (drive && lies_in(*target, *drive)) return point;
    }
    return std::nullopt;
}

}  // namespace cloudapi::drives
