/*
 * Recognises the queue's temporary files by name and folder, and clears out the ones left behind.
 * Two sweeps share one listing helper: one moves files that no upload claims into a recovery
 * subfolder, the other deletes files whose name is a temporary name plus a given suffix. Both act
 * only on files whose status last changed before a cutoff from the caller, which must come from
 * the same coarse clock as the file stamps. The asynchronous entry point runs the recovering sweep
 * on a blocking thread and logs the outcome.
 */
#include "transfers/queue/temp_files.hpp"

#include <ctime>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include <sys/stat.h>

#include "kit/logging/logging.hpp"
#include "kit/private_files.hpp"
#include "settings/system_settings.hpp"
#include "kit/runtime.hpp"
#include "transfers/queue/log_target.hpp"

namespace cloudapi::transfers::queue {

using kit::Task;
using kit::spawn_blocking;
using settings::get_system_settings;

namespace {


// A finer clock can run ahead of the file stamps by up to a tick: a file created just after such a
// reading could carry an earlier stamp and be taken for an old one.
std::chrono::system_clock::time_point coarse_now() {
    // The clock the kernel stamps files with.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec)));
}

// Taken during static initialisation, before main.
const std::chrono::system_clock::time_point kProcessStart = coarse_now();

// The last change of the file's status (its creation, a write, a rename, a
// change of times): unlike the modification time, no call can set it back.
std::optional<std::chrono::system_clock::time_point> status_change_time(
    const std::filesystem::path& path) {
    struct stat info {};
    // lstat describes a link itself, not its target. A file that vanished since the listing gives
    // no time, and the sweep then skips it.
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.st_ctim.tv_sec) + std::chrono::nanoseconds(info.st_ctim.tv_nsec)));
}

// Purely textual: "." and ".." are folded but links are not resolved, so the file need not exist.
// With "/w" as the working directory, "t/../x" becomes "/w/x". Paths are comparable only when both
// sides went through here.
std::filesystem::path normal_absolute(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    return (error ? path : absolute).lexically_normal();
}

// Calls `act` on the regular files of `folder` that `picked` picks and
// whose status last changed before `spare_from`; `act` tells whether it
// succeeded. A folder that cannot be listed, or whose listing breaks off,
// is logged and left with what was done so far. The paths are listed
// first, so that `act` may move files out of the folder.
template <class Picked, class Act>
JunkCleaning act_on_old_files_in(const std::filesystem::path& folder,
                                 std::chrono::system_clock::time_point spare_from, const Picked& picked,
                                 const Act& act) {
    JunkCleaning result;
    std::vector<std::filesystem::path> paths;
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        std::error_code type_error;
        // is_regular_file follows links, so a link to a regular file has to be excluded
        // separately.
        if (!it->is_regular_file(type_error) || it->is_symlink(type_error)) continue;
        std::filesystem::path path = normal_absolute(it->path());
        if (picked(path)) paths.push_back(std::move(path));
    }
    // A folder that does not exist simply holds nothing to clean, so it is not worth a warning.
    if (error && error != std::errc::no_such_file_or_directory) {
        TV_WARN(kLogTarget, "clean junk files: listing {} failed: {}", folder.string(), error.message());
    }
    for (const auto& path : paths) {
        const auto changed = status_change_time(path);
        // A stamp equal to the cutoff is spared: the coarse clock can give the same value to the
        // cutoff and to a file created right after it.
        if (!changed || *changed >= spare_from) continue;
        if (act(path))
            ++result.deleted;
        else
            ++result.failed;
    }
    return result;
}

bool remove_file(const std::filesystem::path& path) {
    std::error_code error;
    // Also false when the file was already gone, which the sweep then counts as failed.
    return std::filesystem::remove(path, error);
}

}  // namespace

bool is_temp_file_name(std::string_view name) {
    if (name.size() != 36) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        // The hyphens split the 36 characters into groups of 8, 4, 4, 4 and 12. The other 32 must
        // be digits or lower-case a to f; upper case is refused.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

bool is_temp_file_in(const std::filesystem::path& path, const std::filesystem::path& folder) {
    const std::filesystem::path file = normal_absolute(path);
    // Only a direct child of the folder passes. ".." is folded first, so "<folder>/../x" is judged
    // by the parent it really names.
    return file.parent_path() == normal_absolute(folder) &&
           is_temp_file_name(file.filename().string());
}

std::chrono::system_clock::time_point file_clock_now() { return coarse_now(); }

// Used as a cutoff, this spares whatever the running process has created or written itself.
std::chrono::system_clock::time_point process_start_time() { return kProcessStart; }

std::filesystem::path recovery_folder_of(const std::filesystem::path& folder) {
    // The sweeps list one level and take regular files only, so files already moved here are not
    // picked up again.
    return normal_absolute(folder) / "recovered";
}

Recovery recover_unclaimed_files_in(const std::filesystem::path& folder,
                                    const std::vector<std::string>& in_use,
                                    std::chrono::system_clock::time_point spare_from) {
    std::set<std::filesystem::path> kept;
    // Brought to the same form as the listed paths; a claimed file spelled differently would
    // otherwise miss the lookup and be moved away from its upload.
    for (const auto& path : in_use) kept.insert(normal_absolute(path));
    const std::filesystem::path recovery = recovery_folder_of(folder);
    bool made = false;
    auto move = [&](const std::filesystem::path& path) {
        std::error_code error;
        // Made at the first file to move, so a sweep that finds nothing leaves no empty folder.
        // After a failure the flag stays false and the next file tries again.
        if (!made) {
            if (auto folder_made = kit::make_private_folders(recovery); !folder_made) {
                TV_WARN(kLogTarget, "clean junk files: the recovery folder {} was not made: {}", recovery.string(),
                        folder_made.error().display());
                return false;
            }
            made = true;
        }
        std::filesystem::rename(path, recovery / path.filename(), error);
        if (error) {
            TV_WARN(kLogTarget, "clean junk files: {} was not moved to {}: {}", path.string(), recovery.string(),
                    error.message());
        }
        return !error;
    };
    const JunkCleaning done = act_on_old_files_in(
        folder, spare_from,
        [&kept](const std::filesystem::path& path) {
            return is_temp_file_name(path.filename().string()) && !kept.contains(path);
        },
        move);
    // The helper's "deleted" counts the successful calls of its action, which here are moves.
    return Recovery{done.deleted, done.failed};
}

JunkCleaning clean_stale_files_in(const std::filesystem::path& folder, std::string_view suffix,
                                  std::chrono::system_clock::time_point spare_from) {
    return act_on_old_files_in(
        folder, spare_from,
        [suffix](const std::filesystem::path& path) {
            const std::string name = path.filename().string();
            // The size test comes first so that the subtraction below cannot wrap. With a suffix
            // of 5 characters only names of 41 can match, as 36 must remain.
            return name.size() > suffix.size() && name.ends_with(suffix) &&
                   is_temp_file_name(std::string_view(name).substr(0, name.size() - suffix.size()));
        },
        remove_file);
}

Task<void> clean_junk_files(std::vector<std::string> in_use,
                            std::chrono::system_clock::time_point spare_from) {
    const std::filesystem::path folder = get_system_settings().temp_file_location;
    // The job owns copies of all it needs, as it runs on another thread while this coroutine is
    // suspended.
    auto job = [folder, in_use = std::move(in_use), spare_from] {
        return recover_unclaimed_files_in(folder, in_use, spare_from);
    };
    const Recovery done = co_await spawn_blocking(std::move(job));
    // Claimed files and those spared by the cutoff are in neither count, so the folder need not be
    // empty here.
    if (done.moved == 0 && done.failed == 0) {
        TV_INFO(kLogTarget, "clean_junk_files: no unclaimed temporary files");
        co_return;
    }
    // Said where the user reads: such a file may be the only copy of
    // something written.
    TV_ERROR(kLogTarget,
             "clean_junk_files: {} temporary files that no upload claims were moved to the recovery folder {}, "
             "{} could not be moved",
             done.moved, recovery_folder_of(folder).string(), done.failed);
}

}  // namespace cloudapi::transfers::queue
