// Runs a libfuse mount on a thread of its own, with callbacks that reach the HangingMount object
// through the private_data given to fuse_new. Callbacks for the slow folder's listing and for
// names in it block in wait_for_release until release() sets released_ under the lock and wakes
// them. The destructor depends on that order: it releases first, so that blocked callbacks can
// return, then ends the loop, unmounts, joins the thread and destroys the fuse_ handle the loop
// was using.
#define FUSE_USE_VERSION 312
#include "hanging_mount.hpp"

#include <fuse.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>

namespace cloudapi::testing {

namespace {

HangingMount& hanging_mount() { return *static_cast<HangingMount*>(fuse_get_context()->private_data); }

int hanging_attributes(const char* path, struct stat* info, fuse_file_info*) {
    std::memset(info, 0, sizeof *info);
    // A name inside the folder is looked up alone, and hangs as its listing does.
    if (std::strncmp(path, "/slow/", 6) == 0) {
        hanging_mount().wait_for_release();
        return -ENOENT;
    }
    // The folder /slow itself answers at once, so a stat of it succeeds while its listing hangs.
    if (std::strcmp(path, "/") != 0 && std::strcmp(path, "/slow") != 0) return -ENOENT;
    info->st_mode = S_IFDIR | 0755;
    info->st_nlink = 2;
    return 0;
}

int hanging_listing(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
                    fuse_readdir_flags) {
    if (std::strcmp(path, "/slow") == 0) hanging_mount().wait_for_release();
    const auto none = static_cast<fuse_fill_dir_flags>(0);
    fill(buffer, ".", nullptr, 0, none);
    fill(buffer, "..", nullptr, 0, none);
    if (std::strcmp(path, "/") == 0) fill(buffer, "slow", nullptr, 0, none);
    return 0;
}

}  // namespace

HangingMount::HangingMount(std::filesystem::path folder) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
    static fuse_operations operations = [] {
        fuse_operations ops{};
        ops.getattr = hanging_attributes;
        ops.readdir = hanging_listing;
        return ops;
    }();
    char program[] = "hanging-mount";
    char* argv[] = {program, nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, argv);
    fuse_ = fuse_new(&args, &operations, sizeof operations, this);
    fuse_opt_free_args(&args);
    if (fuse_ == nullptr || fuse_mount(fuse_, folder_.c_str()) != 0) {
        // The destructor does not run when a constructor throws, so the handle is destroyed here.
        if (fuse_ != nullptr) fuse_destroy(fuse_);
        throw std::runtime_error("cannot mount " + folder_.string());
    }
    // Several threads, so that the root answers while a listing waits.
    loop_ = std::thread([f = fuse_] {
        fuse_loop_config* config = fuse_loop_cfg_create();
        fuse_loop_mt(f, config);
        fuse_loop_cfg_destroy(config);
    });
}

HangingMount::~HangingMount() {
    release();
    fuse_exit(fuse_);
    fuse_unmount(fuse_);
    loop_.join();
    fuse_destroy(fuse_);
}

void HangingMount::release() {
    {
        std::lock_guard guard(lock_);
        released_ = true;
    }
    released_cv_.notify_all();
}

void HangingMount::wait_for_release() {
    ++waiting_;
    std::unique_lock guard(lock_);
    // The predicate lets callers that arrive after release() pass without waiting, since released_
    // is not reset.
    released_cv_.wait(guard, [this] { return released_; });
    --waiting_;
}

}  // namespace cloudapi::testing
