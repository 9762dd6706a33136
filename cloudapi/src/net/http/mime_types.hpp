// Content types of files by their name's extension.
#pragma once

#include <string_view>

namespace cloudapi::net::http {

// The content type for the file name's extension (ASCII case ignored), or
// "application/octet-stream" when the extension is unknown or missing.
std::string_view content_type_for(std::string_view file_name);

}  // namespace cloudapi::net::http
