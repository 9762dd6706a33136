// Changes in large local folders beside the same changes made on the disk,
// in one run: through the drive of a local-folder account, 100 files made
// and renamed in a folder of 10 files and in one of 3,000; through the
// tree, DeleteFiles of 50 files of a 20,000-file folder, and of all the
// others. A change that listed the whole folder for each path grew with
// the folder; one look-up per path does not. Prints each time, ours and
// the disk's, and the ratio ours/disk. Skipped without /dev/fuse.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "drives/mount.hpp"
#include "lib/local_folder_drive.hpp"
#include "storages/file_tree_links.hpp"
#include "vfs/fs/delete.hpp"
#include "vfs/fs/process_info.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_of(const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void fill(const fs::path& folder, int count) {
    fs::create_directories(folder);
    for (int i = 0; i < count; ++i) std::ofstream(folder / ("f" + std::to_string(100000 + i)));
}

// 100 files made, written and renamed in `folder`.
void create_and_rename(const fs::path& folder) {
    for (int i = 0; i < 100; ++i) {
        const fs::path made = folder / ("new" + std::to_string(i) + ".tmp");
        const int fd = ::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0 || ::write(fd, "x", 1) != 1) std::perror("create");
        if (fd >= 0) ::close(fd);
        fs::rename(made, folder / ("new" + std::to_string(i) + ".txt"));
    }
}

void row(const char* what, double ours, double disk) {
    std::printf("%-58s ours %8.3f s  disk %8.3f s  ours/disk %8.1f\n", what, ours, disk, disk > 0 ? ours / disk : 0);
}

}  // namespace

int main() {
    cloudapi::storages::link_file_tree();
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        std::puts("skipped: no /dev/fuse");
        return 0;
    }
    const fs::path work = fs::temp_directory_path() / ("tavrin-local-changes-" + std::to_string(::getpid()));
    const fs::path source = work / "source";
    const fs::path point = work / "drive";
    fs::create_directories(source);
    fs::create_directories(point);
    fs::create_directories(work / "home");
    ::setenv("TAVRIN_HOME", (work / "home").c_str(), 1);
    cloudapi::drives::DriveHost host;
    if (!bench::mount_local_folder(host, source, point)) {
        std::puts("skipped: the drive does not mount");
        fs::remove_all(work);
        return 0;
    }

    for (const int count : {10, 3000}) {
        const std::string name = "with" + std::to_string(count);
        fill(source / (name + "-ours"), count);
        fill(source / (name + "-disk"), count);
        const double ours = seconds_of([&] { create_and_rename(point / (name + "-ours")); });
        const double disk = seconds_of([&] { create_and_rename(source / (name + "-disk")); });
        row(("create+rename of 100 files, folder of " + std::to_string(count)).c_str(), ours, disk);
    }

    constexpr int kMany = 20000;
    fill(source / "many-ours", kMany);
    fill(source / "many-disk", kMany);
    std::vector<std::string> paths;
    for (int i = 0; i < kMany; ++i) paths.push_back("/bench/many-ours/f" + std::to_string(100000 + i));
    const auto process = cloudapi::vfs::fs::new_process_info("GRPC Client");
    const auto tree = cloudapi::vfs::get_file_system();
    const auto delete_through_tree = [&](std::size_t from, std::size_t to) {
        const std::vector<std::string> part(paths.begin() + static_cast<long>(from), paths.begin() + static_cast<long>(to));
        if (!cloudapi::kit::block_on(cloudapi::vfs::fs::delete_entries(*tree, process, part, false, false))) {
            std::puts("DeleteFiles failed");
        }
    };
    const auto delete_on_disk = [&](int from, int to) {
        for (int i = from; i < to; ++i) fs::remove(source / "many-disk" / ("f" + std::to_string(100000 + i)));
    };
    row("DeleteFiles of 50 files of a 20,000-file folder", seconds_of([&] { delete_through_tree(0, 50); }),
        seconds_of([&] { delete_on_disk(0, 50); }));
    row("DeleteFiles of the other 19,950 files", seconds_of([&] { delete_through_tree(50, kMany); }),
        seconds_of([&] { delete_on_disk(50, kMany); }));

    cloudapi::drives::unmount_winfsp(host, point.string());
    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}
