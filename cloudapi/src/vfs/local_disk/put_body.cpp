/*
 * Makes the names of hidden upload files, recognizes them and deletes the files. One prefix serves
 * both the making and the recognizing of a name. Deletion first applies the same recognizing test,
 * so a name of another form is refused before the folder is opened.
 */
#include "vfs/local_disk/put_body.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "vfs/entry/names.hpp"
#include "vfs/local_disk/unique_fd.hpp"

namespace cloudapi::vfs::local_disk {

using kit::fail;
using kit::io_error_from_errno;

namespace {

constexpr std::string_view kPrefix = ".tv-put-";

// Digits must be lower-case hex, so the same UUID in capitals is refused.
bool is_uuid_text(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string new_put_body_name() { return std::string(kPrefix) + entry::new_uuid_text(); }

bool is_put_body_name(std::string_view name) {
    return name.starts_with(kPrefix) && is_uuid_text(name.substr(kPrefix.size()));
}

VoidResult remove_put_body(const std::string& folder, const std::string& name) {
    // A name that passes holds only the prefix, hyphens and hex digits, thus no "/", and unlinkat
    // cannot reach outside the opened folder.
    if (!is_put_body_name(name)) return fail(kit::ErrorKind::InvalidInput, "not a put body: " + name);
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail(io_error_from_errno(errno, "open " + folder));
    if (::unlinkat(fd.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
        return fail(io_error_from_errno(errno, "delete " + name));
    }
    return {};
}

}  // namespace cloudapi::vfs::local_disk
