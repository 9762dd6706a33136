// Update archives as they come from the update service, unpacked into a
// fresh temporary folder as the installer does. Whatever the archive
// holds, nothing may appear outside the destination and nothing in it may
// be a link.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "updates/update_install.hpp"

namespace {

namespace fs = std::filesystem;

// A folder of this process for the archive and its destination, removed
// at exit (it is never destroyed, so the exit handler can still use it).
const fs::path& work_folder() {
    static const fs::path& folder = []() -> const fs::path& {
        const auto* made = new fs::path(fs::temp_directory_path() / ("tavrin-fuzz-unzip-" + std::to_string(::getpid())));
        fs::create_directories(*made);
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(work_folder(), ignored);
        });
        return *made;
    }();
    return folder;
}

bool only_plain_files_and_folders(const fs::path& root) {
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        const fs::file_status status = it->symlink_status();
        if (!fs::is_regular_file(status) && !fs::is_directory(status)) return false;
    }
    return !error;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path& folder = work_folder();
    const fs::path archive = folder / "update.zip";
    const fs::path destination = folder / "unpacked" / "inner";
    {
        std::ofstream out(archive, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    fs::create_directories(destination);
    (void)cloudapi::updates::unzip_file(archive, destination);

    // Only the archive and the destination's parent may be in the folder,
    // and only the destination in its parent.
    std::size_t beside = 0;
    for (const auto& entry : fs::directory_iterator(folder)) beside += entry.path() != archive ? 1 : 0;
    std::size_t in_parent = 0;
    for (const auto& entry : fs::directory_iterator(destination.parent_path())) {
        in_parent += entry.path() != destination ? 1 : 0;
    }
    if (beside != 1 || in_parent != 0 || !only_plain_files_and_folders(destination)) std::abort();
    fs::remove_all(folder / "unpacked");
    fs::remove(archive);
    return 0;
}
