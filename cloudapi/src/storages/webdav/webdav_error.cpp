/*
 * Packs the text and status code of a WebDAV failure into a CoreError and reads the code back,
 * giving 0 for another error kind or a payload without a FacilityError.
 */
#include "storages/webdav/webdav_error.hpp"

#include <utility>
#include <variant>

namespace cloudapi::storages::webdav {

using kit::CoreError;
using kit::ErrorKind;
using kit::FacilityError;

CoreError webdav_error(std::string text, int code) {
    return CoreError(ErrorKind::WebDavClientError, FacilityError{code, std::move(text)});
}

int webdav_error_status(const CoreError& error) {
    if (error.kind() != ErrorKind::WebDavClientError) return 0;
    const auto* facility = std::get_if<FacilityError>(&error.payload());
    return facility ? facility->code : 0;
}

}  // namespace cloudapi::storages::webdav
