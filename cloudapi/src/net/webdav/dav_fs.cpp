/*
 * Maps backend failures to HTTP status codes and builds entity tags from a resource's length and
 * modification time.
 */
#include "net/webdav/dav_fs.hpp"

#include <fmt/format.h>

namespace cloudapi::net::webdav {

std::uint16_t status_of(DavError error) {
    switch (error) {
        case DavError::NotImplemented: return 501;
        case DavError::GeneralFailure: return 500;
        case DavError::Exists: return 405;
        case DavError::NotFound: return 404;
        case DavError::Forbidden: return 403;
        case DavError::InsufficientStorage: return 507;
        case DavError::PathTooLong: return 414;
        case DavError::NameTooLong: return 400;
        case DavError::Taken: return 412;
        case DavError::Changed: return 503;
        case DavError::Unreachable: return 502;
        case DavError::NoAnswer: return 504;
    }
    // Reached only by a value outside the enumerators, since the switch returns for each of them.
    return 500;
}

std::string DavMetaData::etag() const {
    if (is_dir || length == 0) {
        return fmt::format("\"{:x}\"", modified_us);
    }
    // Length 255 with modified_us 4096 gives ff-1000 inside the quotes; an empty file of that time
    // gives 1000.
    return fmt::format("\"{:x}-{:x}\"", length, modified_us);
}

}  // namespace cloudapi::net::webdav
