// The route "/log/:log_file_name": the files of the log folder as text.
#pragma once

#include "net/http_message.hpp"
#include "kit/task.hpp"
#include "web/router.hpp"

namespace cloudapi::web {

using kit::Task;

// Serves the file named by the parameter "log_file_name" (percent-decoded)
// from "<data folder>/log" as "text/plain; charset=utf-8", with Range and
// conditional requests; HEAD without a body. Only a plain name of a regular
// file directly in the log folder is served: a name with "/", "\", NUL, "."
// or "..", a symbolic link, a folder or a missing file get 404 with an empty
// body and no content type.
Task<void> serve_log_file(net::Request& request, net::ResponseWriter& writer,
                          const PathParams& params);

}  // namespace cloudapi::web
