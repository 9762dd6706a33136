/*
 * Translates one program error into the WebDAV engine's error and logs the text of those whose
 * cause the answer would blur. Kinds with a direct counterpart are mapped at once, I/O errors by
 * their errno, and the rest by how a read failed.
 */
#include "web/dav_share/dav_fs_error.hpp"

#include <cerrno>
#include <variant>

#include "kit/logging/logging.hpp"
#include "web/read_failure.hpp"
#include "web/dav_share/log_target.hpp"

namespace cloudapi::web::dav_share {

using kit::CoreError;
using kit::ErrorKind;
using kit::FacilityError;

net::webdav::DavError to_dav_fs_error(CoreError error) {
    using net::webdav::DavError;
    switch (error.kind()) {
        case ErrorKind::NotFound:
        // A path below a file names nothing (a PUT there finds its parent
        // is no folder: 409).
        case ErrorKind::NotADirectory:
        case ErrorKind::NotDirectory:
            TV_DEBUG(kLogTarget, "webdav error: {}", error.display());
            return DavError::NotFound;
        // These five kinds map one to one and leave no log line here.
        case ErrorKind::PermissionDenied: return DavError::Forbidden;
        case ErrorKind::InsufficientStorage: return DavError::InsufficientStorage;
        case ErrorKind::PathTooLong: return DavError::PathTooLong;
        case ErrorKind::AlreadyExists: return DavError::Exists;
        case ErrorKind::Unsupported: return DavError::NotImplemented;
        case ErrorKind::Io: {
            // Null when the payload holds no FacilityError; each errno test below checks for that,
            // and such an error ends as GeneralFailure.
            const auto* facility = std::get_if<FacilityError>(&error.payload());
            // A name too long, or one the storage would hold as another.
            if (facility != nullptr && (facility->code == ENAMETOOLONG || facility->code == EINVAL)) {
                TV_DEBUG(kLogTarget, "webdav error: {}", error.display());
                return DavError::NameTooLong;
            }
            // A name that would be stored as one another file bears.
            if (facility != nullptr && facility->code == EEXIST) {
                // Differs from the kind AlreadyExists above, which becomes Exists: here the errno
                // comes from the storage refusing the name.
                TV_DEBUG(kLogTarget, "webdav error: {}", error.display());
                return DavError::Forbidden;
            }
            // A full disk or a used-up quota reported as a plain errno gets the same answer as the
            // kind InsufficientStorage, but with a warning in the log.
            if (facility != nullptr && (facility->code == ENOSPC || facility->code == EDQUOT)) {
                TV_WARN(kLogTarget, "webdav error: {}", error.display());
                return DavError::InsufficientStorage;
            }
            TV_WARN(kLogTarget, "webdav error: {}", error.display());
            return DavError::GeneralFailure;
        }
        default:
            TV_WARN(kLogTarget, "webdav error: {}", error.display());
            // Reached only by kinds without a case above, so an Io error is never sorted here. The
            // three read failures keep their own answers, and a kind added to ErrorKind lands here
            // until it gets a case.
            switch (read_failure_of(error)) {
                case ReadFailure::Changed: return DavError::Changed;
                case ReadFailure::Unreachable: return DavError::Unreachable;
                case ReadFailure::NoAnswer: return DavError::NoAnswer;
                default: return DavError::GeneralFailure;
            }
    }
}

}  // namespace cloudapi::web::dav_share
