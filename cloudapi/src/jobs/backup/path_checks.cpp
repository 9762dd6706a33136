/*
 * Refuses a backup whose source overlaps a destination. Each destination is first compared with
 * the source as a virtual path, which needs no lookup. Only if that finds nothing are both sides
 * resolved to real disk paths and compared again, which catches two virtual paths that lead to one
 * local folder. Where either side has no disk path, the virtual answer stands.
 */
#include "jobs/backup/path_checks.hpp"

#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "kit/text_forms.hpp"
#include "kit/vpath.hpp"
#include "vfs/fs_listing.hpp"
#include "vfs/provider/api.hpp"
#include "vfs/virtual_file_system.hpp"

namespace cloudapi::jobs::backup {

using kit::ErrorKind;
using kit::Task;
using kit::VPath;
using kit::VoidResult;
using kit::debug_quoted;
using kit::fail;
using vfs::find_by_path_default;
using vfs::get_file_system;

namespace {

bool nested(const VPath& a, const VPath& b) { return a.starts_with(b) || b.starts_with(a); }

// The disk path of a virtual path on a local-folder account: its nearest
// existing folder's disk path with the missing rest appended, links
// resolved. None for other storages and paths that cannot be looked up.
Task<std::optional<std::filesystem::path>> disk_path(const std::string& path) {
    auto fs = get_file_system();
    VPath at(path);
    std::vector<std::string> missing;
    // Climbs until something exists, collecting the names passed on the way. For /a/b/c with only
    // /a present, missing holds c, b, and the reverse loop appends b, then c.
    for (;;) {
        auto found = co_await find_by_path_default(*fs, at.str());
        if (found) {
            auto api = (*found)->get_api();
            if (!api || !api->bypass_dir_cache()) co_return std::nullopt;
            std::filesystem::path out((*found)->get_id());
            if (!out.is_absolute()) co_return std::nullopt;
            for (auto it = missing.rbegin(); it != missing.rend(); ++it) out /= *it;
            std::error_code error;
            // Links are resolved in the part that exists and the missing tail is kept. On an error
            // the path is only tidied as text.
            auto real = std::filesystem::weakly_canonical(out, error);
            co_return error ? out.lexically_normal() : real;
        }
        if (found.error().kind() != ErrorKind::NotFound || at.is_root()) co_return std::nullopt;
        missing.emplace_back(at.file_name());
        at = at.parent();
    }
}

bool disk_nested(const std::filesystem::path& a, const std::filesystem::path& b) {
    return nested(VPath(a.string()), VPath(b.string()));
}

}  // namespace

Task<VoidResult> check_backup_paths(const std::string& source, const std::vector<std::string>& destinations) {
    const VPath from(source);
    // The outer optional means "not looked up yet", the inner one "no disk path", so the source is
    // resolved at most once.
    std::optional<std::optional<std::filesystem::path>> source_disk;
    for (const auto& destination : destinations) {
        bool refused = nested(from, VPath(destination));
        if (!refused) {
            if (!source_disk) source_disk = co_await disk_path(source);
            if (*source_disk) {
                const auto dest_disk = co_await disk_path(destination);
                refused = dest_disk && disk_nested(**source_disk, *dest_disk);
            }
        }
        if (refused) {
            co_return fail(ErrorKind::InvalidInput,
                           fmt::format("backup destination {} and source {} lie inside one another",
                                       debug_quoted(destination), debug_quoted(source)));
        }
    }
    co_return VoidResult{};
}

}  // namespace cloudapi::jobs::backup
