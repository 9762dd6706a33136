// FUSE mounts made by the real executable in tests: whether this process may
// make them, and a folder for one that is lazily unmounted at the end
// whatever the test left there.
#pragma once

#include <filesystem>
#include <string>

namespace cloudapi::testing {

// Whether /dev/fuse opens and fusermount3 is there.
bool fuse_usable();

// "<TAVRIN_HOME>-mounts/<name>", made when missing: a folder for a mount
// made inside the test process, whose data folder is TAVRIN_HOME itself and
// refuses mount points inside it. The test binary removes the whole
// "-mounts" folder at its end.
std::filesystem::path in_process_mount_folder(const std::string& name);

class MountDir {
public:
    explicit MountDir(std::filesystem::path path);
    ~MountDir();
    MountDir(const MountDir&) = delete;
    MountDir& operator=(const MountDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

}  // namespace cloudapi::testing
