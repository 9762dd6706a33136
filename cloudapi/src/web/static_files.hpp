// The fallback of the web server: the static files of the web root.
#pragma once

#include <filesystem>

#include "net/http_message.hpp"

namespace cloudapi::web {

// GET and HEAD (other methods: 405) of files under `web_root`, content type
// by extension. A folder asked for with a final "/" serves its
// "index.html"; without it, 307 to the same path with "/" added (and the
// query kept). Anything else, and every path that would leave the web root,
// gets 404 with an empty body; no other file is put in a missing one's place.
net::Handler static_files_handler(std::filesystem::path web_root);

}  // namespace cloudapi::web
