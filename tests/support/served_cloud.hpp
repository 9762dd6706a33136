// A cloud account of a fake served by the real executable, as a user meets
// it: saved in a fresh data folder as start-up restores it, its folder
// shared over "/dav" and, where FUSE mounts can be made, auto-mounted.
// check_served_cloud then reads, writes, renames, moves, overwrites and
// deletes files through both and watches the fake's tree.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vfs/provider/api.hpp"
#include "support/executable_run.hpp"
#include "support/fuse_mounts.hpp"

namespace cloudapi::testing {

// What the checks need of a fake: the content of the file at a path below
// a space ("docs/a.bin"), none when there is no file there, and the names
// of the files in a folder ("" is the space itself).
struct CloudTree {
    std::function<std::optional<std::string>(const std::string& path)> content;
    std::function<std::vector<std::string>(const std::string& folder)> file_names;
};

class ServedCloud {
public:
    // `folder` is the account's folder ("/pan"); the account is saved at
    // once, and taken out of this process's registry.
    ServedCloud(const std::string& name, vfs::provider::SharedProvider account, std::string folder);
    ~ServedCloud();

    // Starts the executable; waits for start-up and the mount.
    void start();
    // SIGTERM; the exit code.
    int stop();

    // curl against "/dav<folder>/<path>": the HTTP status; the body is
    // read from `upload` and written to `download` when given.
    struct DavRequest {
        std::string method = "GET";
        std::string path;
        std::optional<std::filesystem::path> upload;
        std::optional<std::filesystem::path> download;
        std::optional<std::string> destination;
    };
    int dav(const DavRequest& request) const;

    const std::filesystem::path& home() const { return home_; }
    // The mount point, none without FUSE.
    std::optional<std::filesystem::path> mount_path() const;
    const std::string& output() const;

private:
    std::filesystem::path home_;
    std::string folder_;
    std::uint16_t port_ = 0;
    std::unique_ptr<MountDir> mount_;
    std::unique_ptr<ExecutableRun> run_;
};

// The checks over "/dav" (files named "dav-*") and through the mount
// ("mnt-*"), each on its own files, in `space` (a folder of the account,
// "" for its root; the tree's paths are below it): `existing` ("x.bin") is
// a file of the tree with `content`, `folder` ("docs") an existing folder.
// The new file written has `written_size` bytes: by default several MiB,
// enough for several parts of most storages' uploads. Failures are added
// to the running test.
void check_served_cloud(ServedCloud& served, const CloudTree& tree, const std::string& space,
                        const std::string& existing, const std::string& content, const std::string& folder,
                        std::uint64_t written_size = 5 * 1024 * 1024 + 17);

}  // namespace cloudapi::testing
