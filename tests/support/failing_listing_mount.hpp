// A FUSE mount, served by a thread of this process, whose root folder lists
// a few entries and then fails with EIO: the read error a listing meets
// half-way on a failing disk or a network folder that drops. Needs
// /dev/fuse (see fuse_usable()).
#pragma once

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

struct fuse;

namespace cloudapi::testing {

class FailingListingMount {
public:
    // Mounts on `folder` (created when missing); the root lists `names`
    // (plain files) before it fails.
    FailingListingMount(std::filesystem::path folder, std::vector<std::string> names);
    ~FailingListingMount();
    FailingListingMount(const FailingListingMount&) = delete;
    FailingListingMount& operator=(const FailingListingMount&) = delete;

    const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path folder_;
    std::vector<std::string> names_;  // the mount's private data
    fuse* fuse_ = nullptr;
    std::thread loop_;
};

}  // namespace cloudapi::testing
