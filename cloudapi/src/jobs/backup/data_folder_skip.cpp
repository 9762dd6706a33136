#include "jobs/backup/data_folder_skip.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include "kit/logging/logging.hpp"
#include "kit/text_forms.hpp"
#include "vfs/local_disk/data_folder_files.hpp"
#include "jobs/backup/log_target.hpp"

namespace cloudapi::jobs::backup {

using kit::debug_quoted;
using vfs::local_disk::lies_in_data_folder;
using vfs::local_disk::real_data_folder;

namespace {


bool inside_data_folder(const std::filesystem::path& path, const std::filesystem::path& data) {
    if (path.empty()) return false;
    std::error_code error;
    const auto real = std::filesystem::weakly_canonical(path, error);
    return lies_in_data_folder(error ? path : real, data);
}

}  // namespace

void note_data_folder_left_out(const std::string& source) {
    static std::mutex lock;
    static std::set<std::string> told;
    {
        std::lock_guard guard(lock);
        if (!told.insert(source).second) return;
    }
    TV_INFO(kTarget, "backup: source {} holds the data folder {}, which is left out", debug_quoted(source),
            debug_quoted(real_data_folder().string()));
}

bool drop_data_folder_changes(std::vector<LocalFileNotify>& notifies) {
    const auto data = real_data_folder();
    const auto dropped = std::erase_if(notifies, [&data](const LocalFileNotify& notify) {
        return inside_data_folder(notify.path, data) && (notify.to.empty() || inside_data_folder(notify.to, data));
    });
    return dropped > 0;
}

}  // namespace cloudapi::jobs::backup
