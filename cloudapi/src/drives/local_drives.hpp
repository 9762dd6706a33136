// Drive letters on this system: a letter "X" stands for the folder
// "<data>/drives/X", and its drive is whatever volume is mounted there.
// A letter is free when nothing is mounted at its folder.
#pragma once

#include <string>
#include <vector>

namespace cloudapi::drives {

struct LocalDrive {
    char letter = 'A';
    // The mount's file-system type ("fuse.Quilmar" for the program's own).
    std::string type;
    // The volume answers (a dead mount does not).
    bool ready = false;

    bool is_own_drive() const;
};

// The letters with a volume mounted at their folder, in letter order.
std::vector<LocalDrive> read_local_drives();

// The letters from "A" to "Z" without a volume.
std::vector<std::string> available_drive_letters();

}  // namespace cloudapi::drives
