/*
 * Decides whether a folder named in a setting may be used, giving either nothing or the text of
 * the refusal. The folder is brought into two forms, one purely lexical and one with links
 * resolved. The data folder is tested first and overrides the system lists; after that both forms
 * must stay clear of them.
 */
#include "grpc_server/settings_folder_check.hpp"

#include <array>
#include <iterator>
#include <optional>
#include <system_error>

#include <fmt/format.h>

namespace cloudapi::grpc_server {

namespace fs = std::filesystem;

namespace {

// Folders of the operating system and its packages; everything below them
// is refused too. First components starting with "lib" ("/lib", "/lib64",
// "/libx32", ...) are matched separately.
constexpr std::array<std::string_view, 19> kSystemFolders = {
    "/bin",       "/boot",      "/dev",        "/etc",       "/proc",
    "/run",       "/sbin",      "/sys",        "/usr",       "/var/backups",
    "/var/cache", "/var/lib",   "/var/local",  "/var/lock",  "/var/log",
    "/var/mail",  "/var/opt",   "/var/run",    "/var/spool",
};

// Refused themselves, though folders below them may be fine.
constexpr std::array<std::string_view, 2> kSystemFoldersExactly = {"/", "/var"};

// Compares whole components, not characters: "/usr/share" lies below "/usr", but "/usr2" does not.
bool at_or_below(const fs::path& path, const fs::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty()) {
            continue;  // the trailing separator of "/a/"
        }
        if (p == path.end() || *p != *f) {
            return false;
        }
    }
    return true;
}

// Drops the trailing separator that lexical normalisation can leave: "/var/log/.." becomes "/var/"
// and then "/var", which the exact comparison in system_folder_of needs. The root has no relative
// part and stays "/".
fs::path normal_form(const fs::path& path) {
    fs::path normal = path.lexically_normal();
    // "/a/b/" and "/a/b" name one folder.
    if (normal.has_relative_path() && !normal.has_filename()) {
        normal = normal.parent_path();
    }
    return normal;
}

// The system folder that holds `path`, if any.
std::optional<std::string> system_folder_of(const fs::path& path) {
    for (auto exact : kSystemFoldersExactly) {
        if (path == fs::path(exact)) {
            return std::string(exact);
        }
    }
    for (auto folder : kSystemFolders) {
        if (at_or_below(path, fs::path(folder))) {
            return std::string(folder);
        }
    }
    // The path is absolute, so its first component is the root and the next one is the top
    // folder's name.
    auto first = std::next(path.begin());
    if (first != path.end() && first->string().starts_with("lib")) {
        return "/" + first->string();
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> refuse_settings_folder(std::string_view setting,
                                                  const fs::path& folder,
                                                  const fs::path& data_dir) {
    if (folder.empty() || !folder.is_absolute()) {
        return fmt::format("{} must be an absolute path", setting);
    }
    const fs::path written = normal_form(folder);
    std::error_code ec;
    // The folder need not exist yet: the existing leading part is resolved and the rest appended.
    // If resolving fails, the lexical form stands in.
    fs::path resolved = fs::weakly_canonical(written, ec);
    resolved = ec ? written : normal_form(resolved);
    fs::path data = fs::weakly_canonical(data_dir, ec);
    data = ec ? normal_form(data_dir) : normal_form(data);

    // Must come before the system check: with data in "/var/lib/app", "/var/lib/app/tmp" is
    // accepted although "/var/lib" is listed. Using the resolved form keeps a link that leads out
    // of the data folder from passing here.
    if (at_or_below(resolved, data)) {
        return std::nullopt;
    }
    for (const fs::path& form : {written, resolved}) {
        if (auto system = system_folder_of(form)) {
            return fmt::format("{} must not be a system folder or lie inside one: {} is in {}",
                               setting, folder.string(), *system);
        }
    }
    return std::nullopt;
}

}  // namespace cloudapi::grpc_server
