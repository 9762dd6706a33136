// A FUSE mount, served by threads of this process, whose root folder holds
// one folder, "slow", whose listing and look-ups of names in it do not
// answer until the test lets them: the network folder that stops answering
// under a local-folder account.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

struct fuse;

namespace cloudapi::testing {

class HangingMount {
public:
    explicit HangingMount(std::filesystem::path folder);
    // Lets the listings go, then unmounts.
    ~HangingMount();
    HangingMount(const HangingMount&) = delete;
    HangingMount& operator=(const HangingMount&) = delete;

    const std::filesystem::path& folder() const { return folder_; }
    // Listings of "slow" and look-ups in it waiting now.
    int waiting() const { return waiting_; }
    // Every listing of "slow", waiting or to come, answers (empty), and
    // every look-up in it (no such name).
    void release();

    // For the mount's own callbacks.
    void wait_for_release();

private:
    std::filesystem::path folder_;
    std::mutex lock_;
    std::condition_variable released_cv_;
    bool released_ = false;
    std::atomic<int> waiting_{0};
    fuse* fuse_ = nullptr;
    std::thread loop_;
};

}  // namespace cloudapi::testing
