// Serves a small read-only folder through libfuse, with callbacks that reach their mount's data
// through the private_data pointer given to fuse_new(). The constructor mounts and starts a thread
// that runs the event loop; the callbacks run there while the test lists the folder. The
// destructor waits for open folder handles, ends the loop and only then frees the libfuse handle.
#define FUSE_USE_VERSION 31
#include "support/failing_listing_mount.hpp"

#include <fuse.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>

namespace cloudapi::testing {

namespace {

// Works only inside a callback, where libfuse has a current context.
FailingListingMount::Served& served() {
    return *static_cast<FailingListingMount::Served*>(fuse_get_context()->private_data);
}

std::vector<std::string>& listed_names() { return served().names; }

int open_folder(const char*, fuse_file_info*) {
    ++served().open_folders;
    return 0;
}

int release_folder(const char*, fuse_file_info*) {
    --served().open_folders;
    return 0;
}

int get_attributes(const char* path, struct stat* info, fuse_file_info*) {
    std::memset(info, 0, sizeof *info);
    if (std::strcmp(path, "/") == 0) {
        info->st_mode = S_IFDIR | 0755;
        info->st_nlink = 2;
        return 0;
    }
    for (const auto& name : listed_names()) {
        // Skips the leading slash, so "/a.txt" matches the name "a.txt".
        if (path + 1 == name) {
            info->st_mode = S_IFREG | 0644;
            info->st_nlink = 1;
            return 0;
        }
    }
    return -ENOENT;
}

// The first call lists every name with its offset; the call that asks for
// what follows fails.
int read_folder(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset, fuse_file_info*,
                fuse_readdir_flags) {
    if (std::strcmp(path, "/") != 0) return -ENOENT;
    if (offset > 0) return -EIO;
    const auto& names = listed_names();
    // Offsets start at 1 because 0 means the beginning. With two names the entries get 1 to 4, and
    // the next call arrives with offset 4 and fails.
    off_t next = 1;
    fill(buffer, ".", nullptr, next++, static_cast<fuse_fill_dir_flags>(0));
    fill(buffer, "..", nullptr, next++, static_cast<fuse_fill_dir_flags>(0));
    for (const auto& name : names) fill(buffer, name.c_str(), nullptr, next++, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

}  // namespace

FailingListingMount::FailingListingMount(std::filesystem::path folder, std::vector<std::string> names)
    : folder_(std::move(folder)) {
    served_.names = std::move(names);
    std::filesystem::create_directories(folder_);
    // One table serves all mounts; what differs between them lies in served_.
    static fuse_operations operations = [] {
        fuse_operations ops{};
        ops.getattr = get_attributes;
        ops.readdir = read_folder;
        ops.opendir = open_folder;
        ops.releasedir = release_folder;
        return ops;
    }();
    char program[] = "failing-listing";
    char* argv[] = {program, nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, argv);
    fuse_ = fuse_new(&args, &operations, sizeof operations, &served_);
    // fuse_new adds its own options to the arguments in memory of its own.
    fuse_opt_free_args(&args);
    // fuse_destroy() is needed only when the handle was made and the mount failed.
    if (fuse_ == nullptr || fuse_mount(fuse_, folder_.c_str()) != 0) {
        if (fuse_ != nullptr) fuse_destroy(fuse_);
        throw std::runtime_error("cannot mount " + folder_.string());
    }
    loop_ = std::thread([f = fuse_] { fuse_loop(f); });
}

FailingListingMount::~FailingListingMount() {
    // A folder still open when the loop ends would stay allocated inside
    // libfuse: its release comes a moment after the listing's close.
    for (int i = 0; i < 3000 && served_.open_folders.load() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // fuse_exit() only flags the loop to end; the unmount lets a waiting loop return. The handle
    // is destroyed after the join, as the thread uses it until then.
    fuse_exit(fuse_);
    fuse_unmount(fuse_);
    loop_.join();
    fuse_destroy(fuse_);
}

}  // namespace cloudapi::testing
