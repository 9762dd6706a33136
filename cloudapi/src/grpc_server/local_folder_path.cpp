#include "grpc_server/local_folder_path.hpp"

#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace cloudapi::grpc_server {

using kit::ErrorKind;
using kit::Result;
using kit::VoidResult;
using kit::fail;

namespace {

namespace fs = std::filesystem;

// True when `inner` is `outer` or lies below it, component by component.
bool lies_within(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // the empty last part of a path ending in "/"
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

// A regular file (or anything else that is not a folder) cannot hold an
// account; a path that does not exist yet may, once it is made.
VoidResult check_not_a_file(const std::string& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (!ec && fs::exists(status) && !fs::is_directory(status)) {
        return fail(ErrorKind::NotADirectory, fmt::format("local folder is not a folder: {:?}", path));
    }
    return {};
}

}  // namespace

Result<std::string> local_folder_path(std::string_view requested,
                                      const std::optional<std::string>& local_root) {
    // The disk sees a path only up to its first NUL: the checks below would
    // judge one folder and the account open another.
    if (requested.find('\0') != std::string_view::npos) {
        return fail(ErrorKind::InvalidInput, fmt::format("invalid path: {:?}", requested));
    }
    if (!local_root) {
        // Taken relative to whatever folder the service was started in, a
        // relative path would name a different folder at every start.
        if (!requested.starts_with('/')) {
            return fail(ErrorKind::InvalidInput,
                        fmt::format("local folder path is not absolute: {:?}", requested));
        }
        const std::string path(requested);
        if (auto checked = check_not_a_file(path); !checked) return fail(checked.error());
        return path;
    }
    const std::size_t start = requested.find_first_not_of('/');
    const std::string path =
        *local_root + "/" + std::string(start == std::string_view::npos ? "" : requested.substr(start));
    std::error_code ec;
    const fs::path root = fs::weakly_canonical(local_root->empty() ? "/" : *local_root, ec);
    const fs::path resolved = ec ? fs::path() : fs::weakly_canonical(path, ec);
    if (ec || !lies_within(resolved, root)) {
        return fail(ErrorKind::PermissionDenied,
                    fmt::format("local folder outside the local root: {:?}", path));
    }
    if (auto checked = check_not_a_file(path); !checked) return fail(checked.error());
    return path;
}

std::string local_folder_name(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t at = 0;
    while (at <= path.size()) {
        const std::size_t end = path.find_first_of("/\\", at);
        const std::string_view part =
            path.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (!part.empty() && part != ".") parts.push_back(part);
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    const bool drive_only = parts.size() == 1 && parts.front().size() == 2 && parts.front()[1] == ':';
    if (!parts.empty() && !drive_only && parts.back() != "..") return std::string(parts.back());
    std::string_view trimmed = path;
    for (const char c : {'/', '\\', ':'}) {
        while (!trimmed.empty() && trimmed.back() == c) trimmed.remove_suffix(1);
    }
    // A name that still holds a separator would place the folder elsewhere
    // than directly in the root.
    if (trimmed.empty() || trimmed.find_first_of("/\\") != std::string_view::npos) return "root";
    return std::string(trimmed);
}

}  // namespace cloudapi::grpc_server
