// A temporary mount folder for the drive tests, always lazily unmounted at
// the end so that no dead mount is left behind.
#pragma once

#include <filesystem>
#include <string>

namespace cloudapi::testing {

class MountFolder {
public:
    MountFolder();
    MountFolder(const MountFolder&) = delete;
    MountFolder& operator=(const MountFolder&) = delete;
    ~MountFolder();

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

// Whether FUSE mounts can be made here.
bool fuse_available();

// Runs a shell command; its exit status and its standard output.
struct ShellResult {
    int status = -1;
    std::string out;
};
ShellResult shell(const std::string& command);

}  // namespace cloudapi::testing
