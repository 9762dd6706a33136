// A FUSE mount, served by a thread of this process, whose root folder lists
// a few entries and then fails with EIO: the read error a listing meets
// half-way on a failing disk or a network folder that drops. Needs
// /dev/fuse (see fuse_usable()).
#pragma once

#include <atomic>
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

    // The mount's private data: what the root lists, and how many folder
    // handles the kernel holds (it releases them after the caller's close
    // has returned; libfuse frees a handle only on its release).
    struct Served {
        std::vector<std::string> names;
        std::atomic<int> open_folders{0};
    };

private:
    std::filesystem::path folder_;
    Served served_;
    fuse* fuse_ = nullptr;
    std::thread loop_;
};

}  // namespace cloudapi::testing
