/*
 * Probes the 26 letter folders under the data directory for mounts, and derives the free letters
 * from the same scan. Nothing is cached, so each call shows the mounts of that moment.
 */
#include "drives/local_drives.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "kit/data_dir.hpp"
#include "drives/mount_point.hpp"

namespace cloudapi::drives {

using kit::get_data_dir;

bool LocalDrive::is_own_drive() const { return type.find("Quilmar") != std::string::npos; }

std::vector<LocalDrive> read_local_drives() {
    std::vector<LocalDrive> drives;
    const auto folder = get_data_dir() / "drives";
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        const auto point = folder / std::string(1, letter);
        std::string type = mount_type_at(point);
        if (type.empty()) continue;
        struct stat st {};
        // A mount that fails stat is still recorded, with ready false, so its letter does not
        // count as free.
        const bool ready = ::stat(point.c_str(), &st) == 0;
        drives.push_back(LocalDrive{letter, std::move(type), ready});
    }
    return drives;
}

std::vector<std::string> available_drive_letters() {
    const auto drives = read_local_drives();
    std::vector<std::string> letters;
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        // Looks only at the letter, not at ready, so a dead mount keeps its letter taken.
        const bool used = std::any_of(drives.begin(), drives.end(),
                                      [&](const LocalDrive& drive) { return drive.letter == letter; });
        if (!used) letters.emplace_back(1, letter);
    }
    return letters;
}

}  // namespace cloudapi::drives
